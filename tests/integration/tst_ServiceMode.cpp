// The host as the user service runs it: the real program with --service,
// its standard input closed, on a private keyring and X server, in a
// network namespace whose loopback carries this computer's Tailscale
// address. The Tailscale tool it finds is a fake of the test's, put where
// the host looks for it in a mount namespace of the host's own. It keeps
// serving an approved device while no input comes, and SIGTERM stops
// sharing cleanly.
#include "identity/DeviceTrust.h"
#include "identity/Fingerprint.h"
#include "platform/linux/LibsecretBackend.h"
#include "session/SecureSession.h"
#include "support/FakeTailscaleTool.h"
#include "support/TailscaleStatusJson.h"
#include "support/TestClient.h"
#include "support/VideoReceiver.h"
#include "support/ViewingDevice.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <csignal>

#include <unistd.h>

namespace {

constexpr int kWaitMs = 30000;
const QString kTailnetAddress = QStringLiteral("100.101.102.103");

// Starts the host as a service with the fake tool where it looks for
// Tailscale: over /usr/bin/tailscale where one is installed, else in a
// private /usr/local/bin. Nothing outside the host's mount namespace changes.
void startService(QProcess& host, const QString& tool)
{
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.setStandardInputFile(QProcess::nullDevice());
    QStringList arguments = getuid() == 0 ? QStringList{QStringLiteral("-m")}
                                          : QStringList{QStringLiteral("-r"), QStringLiteral("-m")};
    arguments << QStringLiteral("sh") << QStringLiteral("-c")
              << QStringLiteral("set -e; if [ -e /usr/bin/tailscale ]; then mount --bind \"$1\" /usr/bin/tailscale; "
                                "else mount -t tmpfs tmpfs /usr/local/bin; cp \"$1\" /usr/local/bin/tailscale; fi; "
                                "shift; exec \"$@\"")
              << QStringLiteral("sh") << tool << QStringLiteral(TESSAL_HOST_BINARY) << QStringLiteral("--service");
    host.start(QStringLiteral("unshare"), arguments);
}

} // namespace

class ServiceModeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sharesUntilSigterm()
    {
        QProcess host;
        host.setProcessChannelMode(QProcess::MergedChannels);
        host.setStandardInputFile(QProcess::nullDevice());
        host.start(QStringLiteral(TESSAL_HOST_BINARY), {QStringLiteral("--service")});
        QVERIFY(host.waitForStarted());
        QByteArray output;
        const auto saw = [&](const char* text) {
            return QTest::qWaitFor([&] { return (output += host.readAll()).contains(text); }, kWaitMs);
        };
        QVERIFY2(saw("Runs as a service: SIGTERM stops it."), output.constData());
        QVERIFY2(saw("This computer: "), output.constData());
        // No commands are read, and the end of the input does not end it.
        QVERIFY2(!output.contains("Type help"), output.constData());
        QTest::qWait(2000);
        QCOMPARE(host.state(), QProcess::Running);

        QVERIFY(kill(pid_t(host.processId()), SIGTERM) == 0);
        QVERIFY2(saw("Service: Stopping on SIGTERM."), output.constData());
        QVERIFY2(saw("Local listener: Disconnected"), output.constData());
        QVERIFY(host.waitForFinished(kWaitMs));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
    }

    void servesAnApprovedDeviceUntilSigterm()
    {
        FakeTailscaleTool tool;
        tool.setStatus(tailscale_json::bytes(tailscale_json::running()));
        const DeviceIdentity::Saved identity = DeviceIdentity::generate().value();
        DeviceTrust writer(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()));
        QVERIFY(writer.loadTrust().ok());
        QVERIFY(writer.approveDevice(fingerprint(identity.certificate), DeviceAccess::viewAndControl).ok());

        QProcess host;
        startService(host, tool.path(QStringLiteral("tailscale")));
        QVERIFY(host.waitForStarted());
        QByteArray output;
        const auto saw = [&](const char* text) {
            return QTest::qWaitFor([&] { return (output += host.readAll()).contains(text); }, kWaitMs);
        };
        const auto ended = qScopeGuard([&host] {
            host.kill();
            host.waitForFinished(kWaitMs);
        });
        QVERIFY2(saw("Listening securely on 100.101.102.103:48223"), output.constData());

        ViewingDevice device(identity);
        QVERIFY(device.client.connectTo(kTailnetAddress, SecureSession::kPort));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWaitMs);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > 0, kWaitMs);
        QCOMPARE(host.state(), QProcess::Running);

        QVERIFY(kill(pid_t(host.processId()), SIGTERM) == 0);
        QVERIFY2(saw("Service: Stopping on SIGTERM."), output.constData());
        QVERIFY2(saw("Secure session: Stopped"), output.constData());
        QVERIFY(host.waitForFinished(kWaitMs));
        QCOMPARE(host.exitCode(), 0);
        // The device's session ended with the host.
        QTRY_VERIFY_WITH_TIMEOUT(device.client.state() != TestClient::State::connected, kWaitMs);
    }

    // Started before the keyring is there, it says so, waits, and still
    // stops cleanly.
    void waitsForTheKeyring()
    {
        QProcess host;
        host.setProcessChannelMode(QProcess::MergedChannels);
        host.setStandardInputFile(QProcess::nullDevice());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        host.setProcessEnvironment(environment);
        host.start(QStringLiteral(TESSAL_HOST_BINARY), {QStringLiteral("--service")});
        QVERIFY(host.waitForStarted());
        QByteArray output;
        const auto saw = [&](const char* text) {
            return QTest::qWaitFor([&] { return (output += host.readAll()).contains(text); }, kWaitMs);
        };
        QVERIFY2(saw("Keychain: Waiting for the keyring to be unlocked; trying again every 10 seconds."),
                 output.constData());
        QCOMPARE(host.state(), QProcess::Running);
        QVERIFY(kill(pid_t(host.processId()), SIGTERM) == 0);
        QVERIFY2(saw("Service: Stopping on SIGTERM."), output.constData());
        QVERIFY(host.waitForFinished(kWaitMs));
        QCOMPARE(host.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(ServiceModeTest)
#include "tst_ServiceMode.moc"
