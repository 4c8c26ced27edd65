// With no session bus at all, the keychain store fails with its read and
// write texts and the library's code; nothing is kept anywhere else instead.
#include "identity/DeviceIdentity.h"
#include "identity/SecureStore.h"
#include "platform/linux/LibsecretBackend.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class NoSecretServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void failsWithoutFallingBack()
    {
        // A fresh directory stands in for the home, so that a fallback file written there would be
        // found at the end. The environment is set before the store is created, because the bus
        // address is read when the library first connects, and the address names a socket that
        // doesn't exist.
        QTemporaryDir home;
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath(QStringLiteral("no-bus")).toUtf8());

        SecureStore store(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>());
        const auto read = store.read(DeviceIdentity::kAccount);
        QVERIFY(!read.ok());
        QVERIFY2(QRegularExpression(QStringLiteral("^Keychain read failed \\(-?\\d+\\)\\.$")).match(read.error().message).hasMatch(),
                 qPrintable(read.error().message));

        const auto written = store.write(DeviceIdentity::kAccount, "secret bytes");
        QVERIFY(!written.ok());
        // Either word is accepted, as the failure may come from updating an item or from adding
        // one.
        QVERIFY2(QRegularExpression(QStringLiteral("^Keychain (update|write) failed \\(-?\\d+\\)\\.$")).match(written.error().message).hasMatch(),
                 qPrintable(written.error().message));
        QVERIFY(!written.error().message.contains(QStringLiteral("secret bytes")));

        // An identity that can't be stored must not be handed out as if it were.
        QVERIFY(!DeviceIdentity::loadOrCreate(store).ok());
        // Hidden entries are listed too, so a dot file would also fail the test.
        QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    }
};

QTEST_GUILESS_MAIN(NoSecretServiceTest)
#include "tst_NoSecretService.moc"
