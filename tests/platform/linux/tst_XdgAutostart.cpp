// Start at login as the autostart folder holds it, on a folder of the test's own.
#include "platform/linux/XdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(std::vector<bool>)

class XdgAutostartTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row turns it on and off in turn; at the end the folder holds
    // exactly one entry that starts the host, or none.
    void holdsOneEntryOrNone_data()
    {
        QTest::addColumn<std::vector<bool>>("turns");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("on") << std::vector{true} << true;
        QTest::newRow("on twice") << std::vector{true, true} << true;
        QTest::newRow("on, off") << std::vector{true, false} << false;
        QTest::newRow("off while off") << std::vector{false} << false;
        QTest::newRow("on, off, on") << std::vector{true, false, true} << true;
    }

    void holdsOneEntryOrNone()
    {
        QFETCH(std::vector<bool>, turns);
        QFETCH(bool, enabled);
        QTemporaryDir config;
        XdgAutostart autostart(config.path());
        QVERIFY(!autostart.isEnabled());
        for (const bool turn : turns)
            QVERIFY(autostart.setEnabled(turn).ok());
        QCOMPARE(autostart.isEnabled(), enabled);
        const QStringList entries = QDir(config.filePath(QStringLiteral("autostart"))).entryList(QDir::Files);
        QCOMPARE(entries, enabled ? QStringList{QStringLiteral("tessal-host.desktop")} : QStringList{});
        if (!enabled)
            return;
        QFile entry(autostart.entryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QByteArray text = entry.readAll();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QCOMPARE(text.count("\nExec="), 1);
        QVERIFY(text.contains("\nExec=tessal-host --share --minimized\n"));
    }

    void saysWhenTheFolderCannotBeWritten()
    {
        QTemporaryDir config;
        // A file where the autostart folder should be.
        QFile blocker(config.filePath(QStringLiteral("autostart")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        XdgAutostart autostart(config.path());
        const Result<void> changed = autostart.setEnabled(true);
        QVERIFY(!changed.ok());
        QVERIFY(changed.error().description().startsWith(QStringLiteral("The autostart folder could not be made")));
        QVERIFY(!autostart.isEnabled());
    }
};

QTEST_GUILESS_MAIN(XdgAutostartTest)
#include "tst_XdgAutostart.moc"
