// The host as the user service runs it: the real program with --service,
// its standard input closed, on a private keyring and X server. It keeps
// sharing while no input comes, and SIGTERM stops sharing cleanly.
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

constexpr int kWaitMs = 30000;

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
