// The whole host on a Wayland desktop: the backend chosen from the session
// that tests/integration/with-mutter (a private headless GNOME), with-sway
// (a private headless wlroots compositor) or with-kwin (a private headless
// KDE Plasma with its portal) gives this program, at 640x480; the keychain
// in a private gnome-keyring, TLS on loopback, the protocol test client as
// the device with a decoding receiver. A capture of the test's own watches
// the cursor that the device moves; on KDE, whose headless KWin sends no
// pictures, a window that logs the pointer does.
#include "host/HostSession.h"
#include "host/LinuxHostServices.h"

#include "media/MediaSession.h"
#include "session/SecureSession.h"
#include "support/CaptureRecorder.h"
#include "support/DesktopTestClient.h"
#include "support/InputMessages.h"
#include "support/RealHostParts.h"
#include "support/TestClient.h"
#include "support/VideoReceiver.h"
#include "support/ViewingDevice.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
constexpr int kWait = RealHostParts::kWait;

} // namespace

class WaylandWholeHostTest : public QObject {
    Q_OBJECT

private:
    RealHostParts m_parts;
    std::unique_ptr<HostSession> m_host;
    // KWin 5.27's virtual output sends no pictures through its streams.
    bool m_picturesArrive = true;

    void cursorFollowsTheDevice(ViewingDevice& device)
    {
        // The test's own view of the desktop, to see where the cursor goes.
        auto observer = LinuxHostServices::open();
        QVERIFY(observer.ok());
        CaptureService& observed = observer.value()->services().capture;
        std::optional<Result<QList<CaptureDisplay>>> displays;
        observed.loadDisplays([&](const auto& loaded) { displays = loaded; });
        QTRY_VERIFY_WITH_TIMEOUT(displays.has_value() && displays->ok(), kWait);
        CaptureRecorder watch;
        watch.start(observed, displays->value().first());
        watch.stream->requestFrame();
        QVERIFY(watch.next());
        const std::shared_ptr<const Nv12Buffer> before = watch.last();

        const qint64 decoded = device.framesDecoded();
        device.client.send(inputMove(0.25, 0.5));
        const QPoint target(160, 240);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return CaptureRecorder::lumaAround(*watch.last(), target)
                       != CaptureRecorder::lumaAround(*before, target);
            },
            kWait));
        QCOMPARE(m_host->inputCommandsAccepted(), 1);
        // The cursor's move is a change on a still screen: the device sees it.
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > decoded, kWait);
        watch.stop();
    }

    // The device's move reaches a window that fills the screen.
    void pointerReachesAWindow(ViewingDevice& device)
    {
        DesktopTest::Client viewer(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("wev")});
        QTRY_VERIFY_WITH_TIMEOUT(viewer.output().contains("wl_keyboard] enter"), kWait);
        device.client.send(inputMove(0.25, 0.5));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.output().contains("x, y: 160.000000, 240.000000"), kWait);
        QCOMPARE(m_host->inputCommandsAccepted(), 1);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Each wrapper says which it is.
        const DesktopBackend expected = qEnvironmentVariableIsSet("TESSAL_SWAY_PIDFILE")   ? DesktopBackend::wlroots
                                        : qEnvironmentVariableIsSet("TESSAL_KWIN_PIDFILE") ? DesktopBackend::portal
                                                                                           : DesktopBackend::gnomeWayland;
        QCOMPARE(chooseDesktopBackend(LinuxHostServices::sessionFacts()).backend, expected);
        m_picturesArrive = expected != DesktopBackend::portal;
        m_parts.open();
        auto* secure = m_parts.makeSecureSession();
        QVERIFY(secure->loadTrust().ok());
        m_host = std::make_unique<HostSession>(secure, m_parts.services(), m_parts.hostSettings());
    }

    void cleanupTestCase()
    {
        m_host.reset();
        m_parts.close();
    }

    void deviceSeesAndControlsTheDesktop()
    {
        SecureSession* secure = m_host->secure();
        RealHostParts::shareOnLoopback(*m_host);

        const DeviceIdentity::Saved identity = DeviceIdentity::generate().value();
        RealHostParts::approve(*secure, identity, DeviceAccess::viewAndControl);
        ViewingDevice device(identity);
        QVERIFY(device.client.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(secure->connected(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->connected(), kWait);
        if (m_picturesArrive)
            QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > 0, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), RemoteControlStatus::allowed, kWait);
        const auto geometry = device.received(QStringLiteral("geometry"));
        QCOMPARE(geometry.size(), 1);
        QCOMPARE(geometry.first().width, 640);
        QCOMPARE(geometry.first().height, 480);
        if (m_picturesArrive) {
            QCOMPARE(device.receiver->decodedWidth(), 640);
            QCOMPARE(device.receiver->decodedHeight(), 480);
            cursorFollowsTheDevice(device);
        } else {
            pointerReachesAWindow(device);
        }
        if (QTest::currentTestFailed())
            return;

        device.client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!secure->connected(), kWait);
    }
};

QTEST_GUILESS_MAIN(WaylandWholeHostTest)
#include "tst_WaylandWholeHost.moc"
