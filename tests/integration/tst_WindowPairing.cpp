// The window on real parts: the X11 services on a private Xvfb (the window
// is drawn on the display it shares), the keychain in a private
// gnome-keyring, TLS on a Tailscale address that only this test's network
// namespace has, a fake Tailscale tool that reports it. A new device reads
// the QR code off the window's own pixels with zbar, proves it, is approved
// with the window's button, and then sees and may use this computer.
#include "app/HostView.h"
#include "app/HostWindow.h"

#include "diagnostics/DiagnosticConnection.h"
#include "host/HostPermissions.h"
#include "host/PairingDisplay.h"
#include "media/ScreenPreview.h"
#include "session/PairingInvitation.h"
#include "session/SecureSession.h"
#include "support/RealHostParts.h"
#include "support/QrReader.h"
#include "support/TailscaleStatusJson.h"
#include "support/ViewingDevice.h"
#include "support/WindowDriver.h"
#include "tailnet/TailnetDiscovery.h"

#include <QQmlApplicationEngine>

using namespace std::chrono_literals;

namespace {

// The address with-tailnet-address gives this test's loopback, and the fake tool reports.
const QString kTailnetAddress = RealHostParts::kTailnetAddress;
constexpr int kWait = RealHostParts::kWait;

} // namespace

class WindowPairingTest : public QObject {
    Q_OBJECT

private:
    RealHostParts m_parts;
    std::unique_ptr<HostView> m_view;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
    std::unique_ptr<WindowDriver> m_driver;
    SecureSession* m_secure = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        m_parts.open();
        m_parts.tool.setStatus(tailscale_json::bytes(tailscale_json::running()));

        HostView::Settings settings;
        settings.host = m_parts.hostSettings();
        settings.computerName = QStringLiteral("Test computer");
        m_view = std::make_unique<HostView>(m_parts.makeSecureSession(), m_parts.services(), settings);
        m_secure = m_view->remote()->secure();

        HostWindow::registerTypes();
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_window = HostWindow::load(*m_engine, m_view.get());
        QVERIFY(m_window);
        m_driver = std::make_unique<WindowDriver>(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QTRY_VERIFY_WITH_TIMEOUT(m_view->remote()->discovery()->current(), kWait);
        QVERIFY(!m_secure->identityFingerprint().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_view->permissions()->screenRecordingAllowed(), kWait);
    }

    void cleanupTestCase()
    {
        m_driver.reset();
        m_engine.reset();
        m_view.reset();
        m_parts.close();
    }

    // A new device scans the code off the window, is approved there for
    // control, and sees and may use this computer.
    void pairingFromTheWindow()
    {
        m_driver->click(QStringLiteral("sharingButton"));
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->listenerReady(), kWait);
        QCOMPARE(m_secure->boundAddress(), kTailnetAddress);
        QCOMPARE(m_driver->text(QStringLiteral("sharingButton")), QStringLiteral("Stop sharing"));

        m_driver->click(QStringLiteral("addDeviceButton"));
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->pairingInvitation(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_driver->shown(QStringLiteral("pairingCode")), kWait);
        const QByteArray invitation = *invitationJSON(*m_secure->pairingInvitation());
        m_driver->screenshot(QStringLiteral("pairing-sheet-live"));

        // What a camera reads off the window is exactly the invitation.
        QList<QByteArray> scanned;
        QTRY_VERIFY_WITH_TIMEOUT((scanned = readQrCodes(m_window->grabWindow())).size() == 1, kWait);
        QCOMPARE(scanned.first(), invitation);

        ViewingDevice device(DeviceIdentity::generate().value());
        QVERIFY(device.client.connectTo(kTailnetAddress, m_parts.port));
        QTRY_COMPARE_WITH_TIMEOUT(device.client.state(), TestClient::State::connected, kWait);
        QVERIFY(device.client.sendPairingProof(scanned.first()));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("pairPending")).isEmpty(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_driver->shown(QStringLiteral("approveControlButton")), kWait);
        m_driver->screenshot(QStringLiteral("approval-prompt-live"));
        QCOMPARE(m_secure->accessForDevice(device.client.fingerprint()), std::nullopt);

        m_driver->click(QStringLiteral("approveControlButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        QCOMPARE(m_secure->accessForDevice(device.client.fingerprint()), DeviceAccess::viewAndControl);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_driver->text(QStringLiteral("pairingStatus")), QStringLiteral("Device approved"),
                                  kWait);
        m_driver->click(QStringLiteral("doneButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_view->showIdentity(), kWait);

        // The device sees the screen and may use it; the window says so.
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > 0, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!device.controlStates().isEmpty()
                                     && device.controlStates().last() == RemoteControlStatus::allowed,
                                 kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_driver->text(QStringLiteral("controlLine")), QStringLiteral("Control ready"), kWait);
        QCOMPARE(m_driver->text(QStringLiteral("connectedDevice")),
                 QStringLiteral("Device ") + device.client.fingerprint().left(12));
        QTRY_VERIFY_WITH_TIMEOUT(m_driver->shown(QStringLiteral("previewImage")), kWait);
        m_driver->screenshot(QStringLiteral("sharing-page-connected"));

        // Stop control, then resume it, from the connected-device card.
        QCOMPARE(m_driver->text(QStringLiteral("controlButton")), QStringLiteral("Stop control"));
        m_driver->click(QStringLiteral("controlButton"));
        QTRY_VERIFY_WITH_TIMEOUT(device.controlStates().last() == RemoteControlStatus::paused, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_driver->text(QStringLiteral("controlButton")), QStringLiteral("Resume control"),
                                  kWait);
        m_driver->click(QStringLiteral("controlButton"));
        QTRY_VERIFY_WITH_TIMEOUT(device.controlStates().last() == RemoteControlStatus::allowed, kWait);

        m_driver->click(QStringLiteral("endSessionButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);
        QCOMPARE(m_secure->status(), QStringLiteral("Session ended on this computer · Listener ready"));
    }

    // Last: closing the window stops sharing, the local listener and the capture.
    void closingTheWindowStopsSharing()
    {
        QVERIFY(m_secure->listening());
        m_view->startLocalListener();
        QTRY_VERIFY_WITH_TIMEOUT(m_view->diagnostic()->active(), kWait);
        m_window->close();
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->listening(), kWait);
        QCOMPARE(m_secure->status(), QStringLiteral("Stopped"));
        QVERIFY(!m_view->diagnostic()->active());
        QCOMPARE(m_view->diagnostic()->status(), QStringLiteral("Disconnected"));
        QTRY_COMPARE_WITH_TIMEOUT(m_view->remote()->preview()->phase(), ScreenPreview::Phase::idle, kWait);
    }
};

QTEST_MAIN(WindowPairingTest)
#include "tst_WindowPairing.moc"
