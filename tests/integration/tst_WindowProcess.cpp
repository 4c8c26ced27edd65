// The window as a desktop starts it: the real program sharing from the
// start (--share, as the login start entry does) on a private X server and
// keyring, in a network namespace whose loopback carries this computer's
// Tailscale address, with the test's fake Tailscale tool where the host
// looks for it. Logout sends SIGTERM and waits; Ctrl-C in the terminal that
// started it sends SIGINT: either stops sharing and ends the program cleanly.
#include "app/ExitStatus.h"
#include "session/SecureSession.h"
#include "support/FakeTailscaleTool.h"
#include "support/HostProcess.h"
#include "support/TailscaleStatusJson.h"
#include "support/TestTray.h"

#include <QTcpSocket>
#include <QTest>

#include <csignal>

namespace {

constexpr int kWaitMs = HostProcess::kWaitMs;
// The address with-tailnet-address gives this test's loopback, and the fake tool reports.
const QString kTailnetAddress = QStringLiteral("100.101.102.103");

bool accepts(const QString& address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    const bool connected = socket.waitForConnected(1000);
    socket.abort();
    return connected;
}

// The window drawn on the private X server in software, as the window tests do.
QProcessEnvironment windowEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    // libxkbcommon-x11 reads key names with strndup, correct but caught by the strict string checks.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    return environment;
}

} // namespace

class WindowProcessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stopsSharingAndEndsOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void stopsSharingAndEndsOnSignal()
    {
        QFETCH(int, signal);
        FakeTailscaleTool tool;
        tool.setStatus(tailscale_json::bytes(tailscale_json::running()));
        QVERIFY(!accepts(kTailnetAddress, SecureSession::kPort));

        HostProcess host;
        host.startWithTool(tool.path(QStringLiteral("tailscale")), {QStringLiteral("--share")}, windowEnvironment());
        QVERIFY(host.process().waitForStarted());
        QVERIFY2(QTest::qWaitFor([] { return accepts(kTailnetAddress, SecureSession::kPort); }, kWaitMs),
                 host.output());

        QVERIFY(host.signal(signal));
        QVERIFY2(host.process().waitForFinished(kWaitMs), host.output());
        QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(host.process().exitCode() == 0, host.output());
        QVERIFY(!accepts(kTailnetAddress, SecureSession::kPort));
    }

    // Started minimised and sharing, as at login: the tray icon shows that
    // sharing runs, and clicking it opens the window.
    void theMinimisedWindowShowsItsTrayIcon()
    {
        FakeTailscaleTool tool;
        tool.setStatus(tailscale_json::bytes(tailscale_json::running()));
        TestTray tray;
        QVERIFY(tray.ready());
        QVERIFY(tray.own());

        HostProcess host;
        host.startWithTool(tool.path(QStringLiteral("tailscale")),
                           {QStringLiteral("--share"), QStringLiteral("--minimized")}, windowEnvironment());
        QVERIFY(host.process().waitForStarted());
        QVERIFY2(QTest::qWaitFor([] { return accepts(kTailnetAddress, SecureSession::kPort); }, kWaitMs),
                 host.output());
        const QString item = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(host.process().processId());
        QTRY_COMPARE_WITH_TIMEOUT(tray.registrations, QStringList{item}, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(tray.text(item, "Status"), QStringLiteral("Active"), kWaitMs);
        QCOMPARE(tray.text(item, "IconName"), QStringLiteral("tessal-host-sharing"));
        const GVariantHandle isMenu = tray.property(item, "ItemIsMenu");
        QVERIFY(isMenu && !g_variant_get_boolean(isMenu.get()));
        const QList<MenuLine> menu = tray.menu(item);
        QVERIFY(!menu.isEmpty());
        QCOMPARE(menu.first().label, QStringLiteral("Open Tessal Host"));
        QVERIFY(menu.first().enabled);

        QVERIFY(host.terminate());
        QVERIFY2(host.process().waitForFinished(kWaitMs), host.output());
        QVERIFY2(host.process().exitCode() == 0, host.output());
        QTRY_VERIFY_WITH_TIMEOUT(tray.ownerOf(item).isEmpty(), kWaitMs);
    }

    // Started from the application menu on a desktop it cannot share, the
    // host says why in a window (and on standard error) instead of leaving
    // without a word; logging out ends it with the no-desktop status.
    void onADesktopItCannotShareItSaysWhyInAWindow()
    {
        QProcessEnvironment environment = windowEnvironment();
        environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-tessal-nowhere"));
        HostProcess host;
        host.start(environment, {});
        QVERIFY2(host.saw("Display: This Wayland desktop offers no screen sharing Tessal can use"), host.output());
        // xwininfo lists each window as: id "title": ("instance" "class") ...
        const auto windowShown = [] {
            QProcess list;
            list.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
            return list.waitForFinished() && list.readAllStandardOutput().contains("\"Tessal Host\": (\"tessal-host\"");
        };
        QVERIFY2(QTest::qWaitFor(windowShown, kWaitMs), host.output());
        QCOMPARE(host.process().state(), QProcess::Running);
        QVERIFY(host.terminate());
        QVERIFY2(host.process().waitForFinished(kWaitMs), host.output());
        QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.process().exitCode(), ExitStatus::kNoDesktop);
    }
};

QTEST_GUILESS_MAIN(WindowProcessTest)
#include "tst_WindowProcess.moc"
