// Start at login as the autostart folder holds it, on a folder of the test's own.
#include "platform/linux/XdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

    // An entry the desktop skips is off, as the desktop's own settings
    // leave one they turned off; turning it on makes it start again.
    void readsWhetherTheDesktopStartsTheEntry_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<bool>("enabled");
        const QByteArray head = "[Desktop Entry]\nType=Application\nName=Tessal Host\nExec=tessal-host --share --minimized\n";
        QTest::newRow("plain") << head << true;
        QTest::newRow("hidden") << head + "Hidden=true\n" << false;
        QTest::newRow("hidden, spaced") << head + "Hidden = true\n" << false;
        QTest::newRow("not hidden") << head + "Hidden=false\n" << true;
        QTest::newRow("GNOME switch off") << head + "X-GNOME-Autostart-enabled=false\n" << false;
        QTest::newRow("GNOME switch on") << head + "X-GNOME-Autostart-enabled=true\n" << true;
        QTest::newRow("hidden only in an action")
            << head + "Actions=Stop;\n\n[Desktop Action Stop]\nName=Stop\nHidden=true\n" << true;
        QTest::newRow("hidden before an action")
            << head + "Hidden=true\n\n[Desktop Action Stop]\nName=Stop\n" << false;
        QTest::newRow("value as a comment") << head + "# Hidden=true\n" << true;
    }

    void readsWhetherTheDesktopStartsTheEntry()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, enabled);
        QTemporaryDir config;
        XdgAutostart autostart(config.path());
        QVERIFY(QDir().mkpath(config.filePath(QStringLiteral("autostart"))));
        QFile file(autostart.entryPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(entry), entry.size());
        file.close();
        QCOMPARE(autostart.isEnabled(), enabled);
        QVERIFY(autostart.setEnabled(true).ok());
        QVERIFY(autostart.isEnabled());
    }

    // The user service, enabled by systemctl --user, starts a host at login as well.
    void tellsOfAnEnabledUserService_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("service");
        const QString enabled = QStringLiteral("graphical-session.target.wants/tessal-host.service");
        QTest::newRow("none") << QString() << true << false;
        QTest::newRow("enabled") << enabled << true << true;
        QTest::newRow("wanted by default.target")
            << QStringLiteral("default.target.wants/tessal-host.service") << true << true;
        QTest::newRow("another unit enabled") << QStringLiteral("graphical-session.target.wants/other.service")
                                              << true << false;
        QTest::newRow("a unit of the user's, not enabled") << QStringLiteral("tessal-host.service") << true << false;
        // A link left behind by a removed package starts nothing.
        QTest::newRow("enabled, package removed") << enabled << false << false;
    }

    void tellsOfAnEnabledUserService()
    {
        QFETCH(QString, link);
        QFETCH(bool, installed);
        QFETCH(bool, service);
        QTemporaryDir config;
        // Where the package would put the unit.
        const QString unit = config.filePath(QStringLiteral("lib/tessal-host.service"));
        if (installed) {
            QVERIFY(QDir().mkpath(config.filePath(QStringLiteral("lib"))));
            QFile file(unit);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        if (!link.isEmpty()) {
            const QString path = config.filePath(QStringLiteral("systemd/user/") + link);
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QVERIFY(QFile::link(unit, path));
        }
        const XdgAutostart autostart(config.path());
        QCOMPARE(autostart.otherStart(),
                 service ? QStringLiteral("The user service tessal-host is enabled and starts the host when you log "
                                          "in; with this on as well, the second host to start stops at once. Keep "
                                          "one of them (systemctl --user disable tessal-host turns the service off).")
                         : QString());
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
