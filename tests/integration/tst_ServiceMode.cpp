// The host as the user service runs it: the real program with --service,
// its standard input closed, on a private keyring and X server, in a
// network namespace whose loopback carries this computer's Tailscale
// address. The Tailscale tool it finds is a fake of the test's, put where
// the host looks for it in a mount namespace of the host's own. It keeps
// serving an approved device while no input comes, and SIGTERM stops
// sharing cleanly. Without a desktop, or beside another host, it stops at
// once with the status the user unit does not restart on.
#include "app/ExitStatus.h"
#include "identity/DeviceTrust.h"
#include "identity/Fingerprint.h"
#include "platform/linux/KeyringWait.h"
#include "platform/linux/LibsecretBackend.h"
#include "session/SecureSession.h"
#include "support/FakeTailscaleTool.h"
#include "support/HostProcess.h"
#include "support/TailscaleStatusJson.h"
#include "support/TestClient.h"
#include "support/TestKeyring.h"
#include "support/TestTray.h"
#include "support/VideoReceiver.h"
#include "support/ViewingDevice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

namespace {

constexpr int kWaitMs = HostProcess::kWaitMs;
const QString kTailnetAddress = QStringLiteral("100.101.102.103");

// Every unlock prompt asked of the Secret Service, seen by dbus-monitor on
// the test's session bus. (An unlock of nothing locked asks for none.)
class UnlockPrompts {
public:
    UnlockPrompts()
    {
        m_monitor.setProcessChannelMode(QProcess::MergedChannels);
        m_monitor.start(QStringLiteral("dbus-monitor"),
                        {QStringLiteral("--session"),
                         QStringLiteral("type='method_call',interface='org.freedesktop.Secret.Prompt'")});
    }
    ~UnlockPrompts()
    {
        m_monitor.kill();
        m_monitor.waitForFinished(kWaitMs);
    }

    // Whether the monitor sees the bus: it is told its own name first.
    bool watching()
    {
        return QTest::qWaitFor([&] { return output().contains("member=NameAcquired"); }, kWaitMs);
    }
    QByteArray asked()
    {
        QByteArray seen;
        for (const QByteArray& line : output().split('\n')) {
            if (line.startsWith("method call"))
                seen += line + '\n';
        }
        return seen;
    }

private:
    const QByteArray& output() { return m_output += m_monitor.readAll(); }

    QProcess m_monitor;
    QByteArray m_output;
};

// A session bus of the test's own on which nothing can be started, so no
// Secret Service ever appears on it. Ended with the test.
class BareBus {
public:
    BareBus()
    {
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            qFatal("cannot write the bus configuration");
        config.write("<busconfig><type>session</type><listen>unix:dir=" + QFile::encodeName(m_dir.path())
                     + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        config.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                        QStringLiteral("--config-file=") + config.fileName()});
    }
    ~BareBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished(kWaitMs);
    }

    // Empty when the bus did not start.
    QString address()
    {
        if (!QTest::qWaitFor([&] { return m_daemon.canReadLine(); }, kWaitMs))
            return {};
        return QString::fromUtf8(m_daemon.readLine().trimmed());
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

} // namespace

class ServiceModeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sharesUntilSigterm()
    {
        HostProcess host;
        host.start({QStringLiteral("--service")});
        QVERIFY(host.process().waitForStarted());
        QVERIFY2(host.saw("Runs as a service: SIGTERM stops it."), host.output());
        QVERIFY2(host.saw("This computer: "), host.output());
        // No commands are read, and the end of the input does not end it.
        QVERIFY2(!QByteArray(host.output()).contains("Type help"), host.output());
        QTest::qWait(2000);
        QCOMPARE(host.process().state(), QProcess::Running);

        QVERIFY(host.terminate());
        QVERIFY2(host.saw("Service: Stopping on SIGTERM."), host.output());
        QVERIFY2(host.saw("Local listener: Disconnected"), host.output());
        QVERIFY(host.process().waitForFinished(kWaitMs));
        QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.process().exitCode(), 0);
    }

    void servesAnApprovedDeviceUntilSigterm()
    {
        FakeTailscaleTool tool;
        tool.setStatus(tailscale_json::bytes(tailscale_json::running()));
        const DeviceIdentity::Saved identity = DeviceIdentity::generate().value();
        DeviceTrust writer(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()));
        QVERIFY(writer.loadTrust().ok());
        QVERIFY(writer.approveDevice(fingerprint(identity.certificate), DeviceAccess::viewAndControl).ok());

        HostProcess host;
        host.startWithTool(tool.path(QStringLiteral("tailscale")), {QStringLiteral("--service")});
        QVERIFY(host.process().waitForStarted());
        QVERIFY2(host.saw("Listening securely on 100.101.102.103:48223"), host.output());

        ViewingDevice device(identity);
        QVERIFY(device.client.connectTo(kTailnetAddress, SecureSession::kPort));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWaitMs);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > 0, kWaitMs);
        QCOMPARE(host.process().state(), QProcess::Running);

        QVERIFY(host.terminate());
        QVERIFY2(host.saw("Service: Stopping on SIGTERM."), host.output());
        QVERIFY2(host.saw("Secure session: Stopped"), host.output());
        QVERIFY(host.process().waitForFinished(kWaitMs));
        QCOMPARE(host.process().exitCode(), 0);
        // The device's session ended with the host.
        QTRY_VERIFY_WITH_TIMEOUT(device.client.state() != TestClient::State::connected, kWaitMs);
    }

    // The service's icon in the desktop's tray: its menu has no window to
    // open, and its "Stop sharing" ends the service, which has nothing left to do.
    void itsTrayIconStopsTheService()
    {
        FakeTailscaleTool tool;
        tool.setStatus(tailscale_json::bytes(tailscale_json::running()));
        TestTray tray;
        QVERIFY(tray.ready());
        QVERIFY(tray.own());

        HostProcess host;
        host.startWithTool(tool.path(QStringLiteral("tailscale")), {QStringLiteral("--service")});
        QVERIFY(host.process().waitForStarted());
        QVERIFY2(host.saw("Listening securely on 100.101.102.103:48223"), host.output());
        const QString item = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(host.process().processId());
        QTRY_COMPARE_WITH_TIMEOUT(tray.registrations, QStringList{item}, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(tray.text(item, "Status"), QStringLiteral("Active"), kWaitMs);
        const GVariantHandle isMenu = tray.property(item, "ItemIsMenu");
        QVERIFY(isMenu && g_variant_get_boolean(isMenu.get()));
        QStringList labels;
        for (const MenuLine& line : tray.menu(item))
            labels.append(line.label);
        QCOMPARE(labels, (QStringList{QStringLiteral("Stop control"), QStringLiteral("End session"),
                                      QStringLiteral("Stop sharing")}));

        tray.click(item, QStringLiteral("Stop sharing"));
        QVERIFY2(host.saw("Secure session: Stopped"), host.output());
        QVERIFY2(host.process().waitForFinished(kWaitMs), host.output());
        QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.process().exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(tray.ownerOf(item).isEmpty(), kWaitMs);
    }

    // A user manager that was not given the session's variables starts the
    // host with no desktop: it says so and exits with the status the unit
    // does not restart on.
    void exitsWithoutADesktop()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            environment.remove(QString::fromLatin1(name));
        HostProcess host;
        host.start(environment, {QStringLiteral("--service")});
        QVERIFY(host.process().waitForFinished(kWaitMs));
        QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.process().exitCode(), ExitStatus::kNoDesktop);
        QVERIFY2(host.saw("Display: No desktop to share: start Tessal in a GNOME or KDE Plasma session on Wayland, a "
                          "wlroots compositor or an X11 session (DISPLAY is not set)."),
                 host.output());
    }

    // The login start entry (the window), the user service or a terminal
    // started while a host runs says so and stops; the running one goes on.
    void aSecondHostStopsAtOnce_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("service") << QStringList{QStringLiteral("--service")};
        QTest::newRow("terminal") << QStringList{QStringLiteral("--terminal")};
        QTest::newRow("login start entry") << QStringList{QStringLiteral("--share"), QStringLiteral("--minimized")};
    }

    void aSecondHostStopsAtOnce()
    {
        QFETCH(QStringList, arguments);
        HostProcess first;
        first.start({QStringLiteral("--service")});
        QVERIFY(first.process().waitForStarted());
        QVERIFY2(first.saw("This computer: "), first.output());

        HostProcess second;
        second.start(QProcessEnvironment::systemEnvironment(), arguments);
        QVERIFY(second.process().waitForFinished(kWaitMs));
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), ExitStatus::kAlreadyRunning);
        QVERIFY2(second.saw("Another Tessal Host is already running for this user; only one can share this desktop. "
                            "Stop it first (if it runs as the user service: systemctl --user stop tessal-host).\n"),
                 second.output());
        QVERIFY2(!QByteArray(second.output()).contains("Listening"), second.output());

        QCOMPARE(first.process().state(), QProcess::Running);
        QVERIFY(first.terminate());
        QVERIFY(first.process().waitForFinished(kWaitMs));
        QCOMPARE(first.process().exitCode(), 0);
    }

    // The user unit restarts a failed host, but not on a status that says a
    // start again would change nothing.
    void theUnitDoesNotRestartOn_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("no desktop") << ExitStatus::kNoDesktop;
        QTest::newRow("already running") << ExitStatus::kAlreadyRunning;
    }

    void theUnitDoesNotRestartOn()
    {
        QFETCH(int, status);
        QFile unit(QStringLiteral(TESSAL_SERVICE_UNIT));
        QVERIFY(unit.open(QIODevice::ReadOnly));
        QStringList statuses;
        for (const QByteArray& line : unit.readAll().split('\n')) {
            if (line.startsWith("RestartPreventExitStatus="))
                statuses += QString::fromLatin1(line.sliced(line.indexOf('=') + 1)).split(u' ', Qt::SkipEmptyParts);
        }
        QVERIFY2(statuses.contains(QString::number(status)), qPrintable(statuses.join(u' ')));
    }

    // Started while the login keyring is locked, it waits, asking for no
    // unlock, until the user unlocks it, and then shares.
    void sharesOnceTheKeyringIsUnlocked()
    {
        FakeTailscaleTool tool;
        tool.setStatus(tailscale_json::bytes(tailscale_json::running()));
        UnlockPrompts prompts;
        QVERIFY(prompts.watching());
        QCOMPARE(TestKeyring::lock(), QString());

        HostProcess host;
        host.startWithTool(tool.path(QStringLiteral("tailscale")), {QStringLiteral("--service")});
        QVERIFY(host.process().waitForStarted());
        QVERIFY2(host.saw("Keychain: Waiting for the keyring to be unlocked…"), host.output());
        // Longer than a look's interval: still waiting, and no prompt was asked for.
        QVERIFY2(!host.saw("Listening securely", int(std::chrono::milliseconds(KeyringWait::kLookInterval).count()) + 2000),
                 host.output());
        QCOMPARE(host.process().state(), QProcess::Running);

        QCOMPARE(TestKeyring::unlock(), QString());
        QVERIFY2(host.saw("Keychain: The keyring is unlocked."), host.output());
        QVERIFY2(host.saw("Listening securely on 100.101.102.103:48223"), host.output());
        QCOMPARE(prompts.asked(), QByteArray());

        QVERIFY(host.terminate());
        QVERIFY(host.process().waitForFinished(kWaitMs));
        QCOMPARE(host.process().exitCode(), 0);
    }

    // With no Secret Service to wait for, it says it waits, and still stops
    // at once and cleanly.
    void waitsForAKeyringThatNeverAppears_data()
    {
        QTest::addColumn<bool>("bareBus");
        QTest::newRow("no session bus") << false;
        QTest::newRow("no Secret Service on the bus") << true;
    }
    void waitsForAKeyringThatNeverAppears()
    {
        QFETCH(bool, bareBus);
        BareBus bus;
        const QString address = bareBus ? bus.address() : QStringLiteral("unix:path=/nonexistent/bus");
        QVERIFY(!address.isEmpty());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        HostProcess host;
        host.start(environment, {QStringLiteral("--service")});
        QVERIFY(host.process().waitForStarted());
        QVERIFY2(host.saw("Keychain: Waiting for the keyring to be unlocked…"), host.output());
        QVERIFY2(!host.saw("Keychain: The keyring is unlocked.", 2000), host.output());
        QCOMPARE(host.process().state(), QProcess::Running);

        QElapsedTimer stopping;
        stopping.start();
        QVERIFY(host.terminate());
        QVERIFY2(host.saw("Service: Stopping on SIGTERM."), host.output());
        QVERIFY(host.process().waitForFinished(kWaitMs));
        QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.process().exitCode(), 0);
        // Promptly: not a D-Bus call's timeout (25 s) or a look's interval later.
        QCOMPARE_LT(stopping.elapsed(), 20000);
    }
};

QTEST_GUILESS_MAIN(ServiceModeTest)
#include "tst_ServiceMode.moc"
