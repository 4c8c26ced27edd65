/*
 * Checks how SecureStore reads and writes secrets through a backend, using a fake one that records
 * calls and can be told to fail. A write tries an update first and adds the item only when there
 * was none to update. Failures come back as results whose text names the operation and the
 * backend's code. The in-memory variant has to behave the same with no backend passed in.
 */
#include "identity/SecureStore.h"

#include "../support/FakeSecretBackend.h"

#include <QTest>

namespace {

const QString kService = QStringLiteral("com.example.test");
const QString kAccount = QStringLiteral("identity-v1");

} // namespace

class SecureStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readMissingIsNothing()
    {
        auto backend = std::make_shared<FakeSecretBackend>();
        SecureStore store(kService, backend);
        const auto read = store.read(kAccount);
        QVERIFY(read.ok());
        // A missing item is a successful read of nothing, so callers can tell it apart from a
        // failed read, where ok() is false.
        QCOMPARE(read.value(), std::nullopt);
    }

    void firstWriteAddsSecondUpdates()
    {
        auto backend = std::make_shared<FakeSecretBackend>();
        SecureStore store(kService, backend);
        QVERIFY(store.write(kAccount, "one").ok());
        QCOMPARE(backend->calls, (QStringList{QStringLiteral("update identity-v1"), QStringLiteral("add identity-v1")}));
        // Cleared so that the next comparison sees the second write alone.
        backend->calls.clear();
        QVERIFY(store.write(kAccount, "two").ok());
        QCOMPARE(backend->calls, QStringList{QStringLiteral("update identity-v1")});
        QCOMPARE(store.read(kAccount).value(), std::optional<QByteArray>("two"));
        // Still a single item after two writes: the update replaced the value instead of storing a
        // second one.
        QCOMPARE(backend->items.keys(), QStringList{FakeSecretBackend::key(kService, kAccount)});
    }

    void failureTexts_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("read, negative code") << "read" << -25293 << "Keychain read failed (-25293).";
        // The outcome decides, not the code: a failure carrying code 0 is still reported as a
        // failure.
        QTest::newRow("read, code 0") << "read" << 0 << "Keychain read failed (0).";
        QTest::newRow("update") << "update" << 2 << "Keychain update failed (2).";
        // An add that fails is worded as a write, so the message does not match the backend's own
        // name for the step.
        QTest::newRow("add") << "add" << 7 << "Keychain write failed (7).";
    }

    void failureTexts()
    {
        QFETCH(QString, operation);
        QFETCH(int, code);
        QFETCH(QString, message);
        auto backend = std::make_shared<FakeSecretBackend>();
        const SecretBackend::Status failure{SecretBackend::Outcome::failure, code};
        // One failure is set per row. The backend starts empty, so a write goes through update and
        // then reaches add, which lets the last branch test the second step.
        if (operation == u"read")
            backend->copyFailure = failure;
        else if (operation == u"update")
            backend->updateFailure = failure;
        else
            backend->addFailure = failure;
        SecureStore store(kService, backend);

        if (operation == u"read") {
            const auto read = store.read(kAccount);
            QVERIFY(!read.ok());
            QCOMPARE(read.error().message, message);
        } else {
            const auto written = store.write(kAccount, "bytes");
            QVERIFY(!written.ok());
            QCOMPARE(written.error().message, message);
            // A failed update must not fall through to add. Had it done so, add would have
            // succeeded here and left an item behind.
            QVERIFY(backend->items.isEmpty());
        }
    }

    void memoryTouchesNoBackend()
    {
        SecureStore store = SecureStore::inMemory(kService);
        QCOMPARE(store.read(kAccount).value(), std::nullopt);
        QVERIFY(store.write(kAccount, "bytes").ok());
        QCOMPARE(store.read(kAccount).value(), std::optional<QByteArray>("bytes"));
        // Copies share one map, as they would share one keychain.
        SecureStore copy = store;
        QVERIFY(copy.write(kAccount, "other").ok());
        QCOMPARE(store.read(kAccount).value(), std::optional<QByteArray>("other"));
    }

    void accountsAndServicesAreSeparate()
    {
        auto backend = std::make_shared<FakeSecretBackend>();
        SecureStore host(kService, backend);
        // Both stores use one backend, so only the service name keeps their items apart.
        SecureStore other(QStringLiteral("com.example.other"), backend);
        QVERIFY(host.write(kAccount, "host").ok());
        QCOMPARE(other.read(kAccount).value(), std::nullopt);
        QCOMPARE(host.read(QStringLiteral("trusted-v1")).value(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(SecureStoreTest)
#include "tst_SecureStore.moc"
