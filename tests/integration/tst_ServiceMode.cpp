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
#include "platform/linux/LibsecretBackend.h"
#include "session/SecureSession.h"
#include "support/FakeTailscaleTool.h"
#include "support/TailscaleStatusJson.h"
#include "support/TestClient.h"
#include "support/VideoReceiver.h"
#include "support/ViewingDevice.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

#include <unistd.h>

namespace {

constexpr int kWaitMs = 30000;
const QString kTailnetAddress = QStringLiteral("100.101.102.103");

// The host program as a service: standard input closed, its output
// gathered, killed with the test at the latest.
class ServiceProcess {
public:
    ServiceProcess()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardInputFile(QProcess::nullDevice());
    }
    ~ServiceProcess()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }

    // The program itself, with `busAddress` as its session bus when one is given.
    void start(const QString& busAddress = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!busAddress.isEmpty())
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        start(environment, {QStringLiteral("--service")});
    }

    void start(const QProcessEnvironment& environment, const QStringList& arguments)
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(TESSAL_HOST_BINARY), arguments);
    }

    // With the fake tool where the host looks for Tailscale: over
    // /usr/bin/tailscale where one is installed, else in a private
    // /usr/local/bin. Nothing outside the host's mount namespace changes.
    void startWithTool(const QString& tool)
    {
        QStringList arguments = getuid() == 0 ? QStringList{QStringLiteral("-m")}
                                              : QStringList{QStringLiteral("-r"), QStringLiteral("-m")};
        arguments << QStringLiteral("sh") << QStringLiteral("-c")
                  << QStringLiteral("set -e; if [ -e /usr/bin/tailscale ]; then mount --bind \"$1\" /usr/bin/tailscale; "
                                    "else mount -t tmpfs tmpfs /usr/local/bin; cp \"$1\" /usr/local/bin/tailscale; "
                                    "fi; shift; exec \"$@\"")
                  << QStringLiteral("sh") << tool << QStringLiteral(TESSAL_HOST_BINARY) << QStringLiteral("--service");
        // unshare and sh exec the host: the process is the host's.
        m_process.start(QStringLiteral("unshare"), arguments);
    }

    // Whether the output shows the text within the wait.
    bool saw(const char* text)
    {
        return QTest::qWaitFor([&] { return (m_output += m_process.readAll()).contains(text); }, kWaitMs);
    }

    bool terminate() { return kill(pid_t(m_process.processId()), SIGTERM) == 0; }

    QProcess& process() { return m_process; }
    const char* output() const { return m_output.constData(); }

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace

class ServiceModeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sharesUntilSigterm()
    {
        ServiceProcess host;
        host.start();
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

        ServiceProcess host;
        host.startWithTool(tool.path(QStringLiteral("tailscale")));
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

    // A user manager that was not given the session's variables starts the
    // host with no desktop: it says so and exits with the status the unit
    // does not restart on.
    void exitsWithoutADesktop()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            environment.remove(QString::fromLatin1(name));
        ServiceProcess host;
        host.start(environment, {QStringLiteral("--service")});
        QVERIFY(host.process().waitForFinished(kWaitMs));
        QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.process().exitCode(), ExitStatus::kNoDesktop);
        QVERIFY2(host.saw("Display: No desktop to share: start Tessal in a GNOME on Wayland, a wlroots compositor "
                          "or an X11 session (DISPLAY is not set)."),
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
        ServiceProcess first;
        first.start();
        QVERIFY(first.process().waitForStarted());
        QVERIFY2(first.saw("This computer: "), first.output());

        ServiceProcess second;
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

    // Started before the keyring is there, it says so, waits, and still
    // stops cleanly.
    void waitsForTheKeyring()
    {
        ServiceProcess host;
        host.start(QStringLiteral("unix:path=/nonexistent/bus"));
        QVERIFY(host.process().waitForStarted());
        QVERIFY2(host.saw("Keychain: Waiting for the keyring to be unlocked; trying again every 10 seconds."),
                 host.output());
        QCOMPARE(host.process().state(), QProcess::Running);
        QVERIFY(host.terminate());
        QVERIFY2(host.saw("Service: Stopping on SIGTERM."), host.output());
        QVERIFY(host.process().waitForFinished(kWaitMs));
        QCOMPARE(host.process().exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(ServiceModeTest)
#include "tst_ServiceMode.moc"
