// The whole host on real parts: the X11 services on a private Xvfb, the
// keychain in a private gnome-keyring, TLS on loopback (and on a Tailscale
// address that only this test's network namespace has), a fake Tailscale
// tool, a fake power-supply tree, the protocol test client as the device and
// a receiving webrtcbin that decodes the video.
#include "host/HostSession.h"

#include "identity/DeviceTrust.h"
#include "input/RemoteInput.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "platform/linux/LibsecretBackend.h"
#include "session/SecureSession.h"
#include "support/InputMessages.h"
#include "support/RealHostParts.h"
#include "support/TailscaleStatusJson.h"
#include "support/TestClient.h"
#include "support/VideoReceiver.h"
#include "support/ViewingDevice.h"
#include "support/XPointer.h"
#include "tailnet/TailnetDiscovery.h"

#include <QTest>

#include <csignal>
#include <cstdlib>

using namespace std::chrono_literals;
using namespace tailscale_json;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
const QString kTailnetAddress = RealHostParts::kTailnetAddress;
// What the status adds to the reason while the listener stays up, as in "Client ended session ·
// Listener ready".
const QString kReadySuffix = QStringLiteral(" · Listener ready");
constexpr int kWait = RealHostParts::kWait;

} // namespace

// The tests share one host, keyring and X server, and depend on the order they are declared in:
// the first pairs a device, the following ones use it until one revokes it, and the last kills the
// X server.
class WholeHostTest : public QObject {
    Q_OBJECT

private:
    RealHostParts m_parts;
    std::unique_ptr<HostSession> m_host;
    // Taken from m_host in makeHost() and not deleted here; it must not be used after m_host is
    // reset.
    SecureSession* m_secure = nullptr;
    // Set by the first test. After revokingTheConnectedDeviceEndsItsSession() the host refuses it,
    // so a test added later needs an identity of its own, as the last one has.
    std::optional<DeviceIdentity::Saved> m_pairedDevice;

    void makeHost()
    {
        SecureSession::Timing timing;
        // The idle limit is ten heartbeat periods, so a few late answers do not end a session, yet
        // a client that falls silent is given up after about two seconds.
        timing.heartbeatPeriod = 200ms;
        timing.idleLimit = 2000ms;
        auto* secure = m_parts.makeSecureSession(timing);
        QVERIFY(secure->loadTrust().ok());
        m_host = std::make_unique<HostSession>(secure, m_parts.services(), m_parts.hostSettings());
        m_secure = m_host->secure();
    }

    // Called again wherever an earlier step stopped the listener or left it on the Tailscale
    // address.
    void listenOnLoopback()
    {
        RealHostParts::shareOnLoopback(*m_host);
    }

    // A device paired and approved for control in an earlier test, connected for "display".
    void connectDisplay(ViewingDevice& device)
    {
        QVERIFY(device.client.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
    }

    // Waits on both sides: the host's media link, a picture really decoded by the device, and then
    // control. Tests that go on to end the session call this first, so that there is something
    // running to tear down.
    void waitForVideo(ViewingDevice& device)
    {
        QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->connected(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > 0, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), RemoteControlStatus::allowed, kWait);
    }

    // For ends that leave the listener up, as the exact status includes its suffix. A revoked
    // device stops the listener too, so that test makes its own checks. The preview has to become
    // idle even if it was running before the device came.
    void expectTornDown(const QString& reason)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);
        QCOMPARE(m_secure->status(), reason + kReadySuffix);
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::disconnected);
        QCOMPARE(m_host->media()->status(), QStringLiteral("Video stopped"));
        QVERIFY(!m_host->controlMonitorRunning());
        QTRY_COMPARE_WITH_TIMEOUT(m_host->preview()->phase(), ScreenPreview::Phase::idle, kWait);
        QVERIFY(m_secure->reconnectAllowed());
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_parts.open();
        // directorySessionGetsPeersAndBattery() expects these values back: 73 percent and
        // charging.
        m_parts.writePowerSupply(QStringLiteral("BAT0"), {{QStringLiteral("type"), "Battery"},
                                                  {QStringLiteral("present"), "1"},
                                                  {QStringLiteral("capacity"), "73"},
                                                  {QStringLiteral("status"), "Charging"}});
        // The one other computer on the fake tailnet; the directory test looks for exactly one
        // peer with this name.
        QJsonObject peers{{QStringLiteral("peer-key"),
                           node(QStringLiteral("peer-id"), QStringLiteral("Phone"), {QStringLiteral("100.64.0.9")})}};
        m_parts.tool.setStatus(bytes(running(peers)));
        // Made last, when the power supply and the tool's answer are already in place for it to
        // read.
        makeHost();
    }

    void cleanupTestCase()
    {
        // The host goes before the parts, because it was built on their services.
        m_host.reset();
        m_parts.close();
    }

    // A new device pairs, is approved for control and uses this computer.
    void newDeviceSeesAndControlsTheDisplay()
    {
        listenOnLoopback();
        // Called on the session itself, with no front end in between; the invitation is then
        // handed to the device as bytes instead of being scanned.
        m_secure->createPairingInvitation(QStringLiteral("Test computer"));
        QVERIFY(m_secure->pairingInvitation());
        const QByteArray invitation = *invitationJSON(*m_secure->pairingInvitation());

        m_pairedDevice = DeviceIdentity::generate().value();
        ViewingDevice device(m_pairedDevice);
        QVERIFY(device.client.connectTo(kLoopback, m_parts.port));
        QTRY_COMPARE_WITH_TIMEOUT(device.client.state(), TestClient::State::connected, kWait);
        QVERIFY(device.client.sendPairingProof(invitation));
        // The device must be known to be waiting before it is approved, or there would be no
        // pending device for the next call.
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("pairPending")).isEmpty(), kWait);
        m_secure->approvePendingDevice(DeviceAccess::viewAndControl);
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        QCOMPARE(m_secure->accessForDevice(device.client.fingerprint()), DeviceAccess::viewAndControl);

        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!device.controlStates().isEmpty(), kWait);
        // The first state sent must be preparing, so the device is not told that it has control
        // before the host is ready to give it. Allowed has to follow, and is checked below.
        QCOMPARE(device.controlStates().first(), RemoteControlStatus::preparing);

        waitForVideo(device);
        const auto geometry = device.received(QStringLiteral("geometry"));
        // The size is sent once per session here; a repeat would fail the test.
        QCOMPARE(geometry.size(), 1);
        QCOMPARE(geometry.first().width, 1920);
        QCOMPARE(geometry.first().height, 1080);
        QTRY_COMPARE_WITH_TIMEOUT(device.controlStates().last(), RemoteControlStatus::allowed, kWait);
        QCOMPARE(device.receiver->decodedWidth(), 1920);

        device.client.send(inputMove(0.25, 0.5));
        // The move is given as fractions of the screen: 0.25 of 1920 is 480 and 0.5 of 1080 is
        // 540.
        QTRY_COMPARE_WITH_TIMEOUT(xPointer(), QPoint(480, 540), kWait);
        QCOMPARE(m_host->inputCommandsAccepted(), 1);

        device.client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        expectTornDown(QStringLiteral("Client ended session"));
    }

    // A still screen, already being captured for the preview, still reaches a
    // client that connects: nothing has to move for its first picture.
    void stillScreenReachesANewClient()
    {
        QVERIFY(m_pairedDevice);
        m_host->preview()->loadDisplays();
        // Capture can start only once the displays are loaded, which happens in its own time.
        QTRY_VERIFY_WITH_TIMEOUT(m_host->preview()->canStart(), kWait);
        m_host->preview()->startCapture();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->preview()->phase(), ScreenPreview::Phase::running, kWait);
        // Long enough for the capture to report the screen as still.
        QTest::qWait(300);

        ViewingDevice device(m_pairedDevice);
        connectDisplay(device);
        waitForVideo(device);
        device.client.close();
        // The device closed its connection without sending stop, and the host keeps the two apart:
        // stop would give "Client ended session".
        expectTornDown(QStringLiteral("Connection closed"));
    }

    // A receiver that lost a picture asks for a key frame. On a still screen
    // no new frame would come to be that key frame: the host sends the
    // screen again.
    void pictureLossOnAStillScreenBringsAKeyFrame()
    {
        QVERIFY(m_pairedDevice);
        ViewingDevice device(m_pairedDevice);
        connectDisplay(device);
        waitForVideo(device);
        // No count can be -1, so the loop looks at least once. It ends when two looks 500 ms apart
        // find the same number of frames, or after 20 looks, about 10 seconds.
        qint64 decoded = -1;
        for (int look = 0; look < 20 && device.framesDecoded() != decoded; ++look) {
            decoded = device.framesDecoded();
            QTest::qWait(500);
        }
        // Fails if the picture never came to rest, since a frame that came by itself could then
        // pass for the answer to the request.
        QCOMPARE(device.framesDecoded(), decoded);
        const qint64 keyFrames = device.receiver->keyFramesReceived();
        QVERIFY(keyFrames > 0);

        QVERIFY(device.receiver->requestKeyFrame());
        // Both counts have to rise: the new key frame must arrive, and it must also decode into a
        // picture.
        QTRY_VERIFY_WITH_TIMEOUT(device.receiver->keyFramesReceived() > keyFrames, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > decoded, kWait);
        device.client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        expectTornDown(QStringLiteral("Client ended session"));
    }

    // A refused stranger is no session: the preview the user watches goes on.
    void refusedStrangerLeavesThePreviewRunning()
    {
        m_host->preview()->startCapture();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->preview()->phase(), ScreenPreview::Phase::running, kWait);
        // Compared after the refusal, so a host that renewed it for the stranger fails even if the
        // preview is running again by then.
        const QUuid generation = m_host->generation();
        TestClient stranger;
        QVERIFY(stranger.connectTo(kLoopback, m_parts.port));
        // The stranger may see a refusal or just a closed connection; either will do. The host's
        // side is waited for separately, as it may let go of the connection later.
        QTRY_VERIFY_WITH_TIMEOUT(stranger.wasRefused() || stranger.state() == TestClient::State::closed, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->hasConnection(), kWait);
        QCOMPARE(m_host->preview()->phase(), ScreenPreview::Phase::running);
        QCOMPARE(m_host->generation(), generation);
        // Leaves the preview idle for the tests that follow.
        m_host->preview()->stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->preview()->phase(), ScreenPreview::Phase::idle, kWait);
    }

    void directorySessionGetsPeersAndBattery()
    {
        QVERIFY(m_pairedDevice);
        ViewingDevice device(m_pairedDevice);
        QVERIFY(device.client.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        // The purpose in the hello decides what the session carries: this one asks for the
        // directory and passes no value where a display session passes 1.
        device.client.sendHello(QStringLiteral("directory"), std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
        device.client.send(SessionMessage::ofKind(QStringLiteral("directoryRequest")));
        QTRY_COMPARE_WITH_TIMEOUT(device.received(QStringLiteral("directory")).size(), 1, kWait);
        const DeviceDirectory directory = *device.received(QStringLiteral("directory")).first().directory;
        QCOMPARE(directory.peers.size(), 1);
        QCOMPARE(directory.peers.first().name, QStringLiteral("Phone"));
        QVERIFY(directory.battery);
        QCOMPARE(directory.battery->percentage, 73);
        QVERIFY(directory.battery->isCharging);
        // Looked at once the directory has arrived: no offer came, so no video was negotiated for
        // this session.
        QVERIFY(device.received(QStringLiteral("offer")).isEmpty());
        device.client.close();
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);
    }

    void vanishedClientEndsAndAnotherConnects()
    {
        QVERIFY(m_pairedDevice);
        {
            ViewingDevice device(m_pairedDevice);
            connectDisplay(device);
            waitForVideo(device);
            // The device falls silent without closing its connection: no media, no answers to
            // pings, nothing read. The host can tell only by the lack of answers, which is why the
            // reason is "Connection interrupted" and not "Connection closed".
            device.receiver->vanish();
            device.client.setAnswersPings(false);
            device.client.setReading(false);
            // Stays inside the block, while the device still exists; destroying it first could
            // close the connection and give another reason.
            expectTornDown(QStringLiteral("Connection interrupted"));
        }
        ViewingDevice again(m_pairedDevice);
        connectDisplay(again);
        waitForVideo(again);
        again.client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        expectTornDown(QStringLiteral("Client ended session"));
    }

    void revokingTheConnectedDeviceEndsItsSession()
    {
        QVERIFY(m_pairedDevice);
        ViewingDevice device(m_pairedDevice);
        connectDisplay(device);
        waitForVideo(device);
        m_secure->revokeDevice(device.client.fingerprint());
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);
        // Without the suffix, because revoking the connected device stops the listener as well.
        // That is why expectTornDown() does not fit here.
        QCOMPARE(m_secure->status(), QStringLiteral("Device revoked"));
        QVERIFY(!m_secure->listening());
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::disconnected);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->preview()->phase(), ScreenPreview::Phase::idle, kWait);

        // Sharing starts again for the next device; the revoked one is refused.
        listenOnLoopback();
        // A bare client with the revoked identity is enough, as it should not get as far as video.
        // The lambda is called on the spot to fill in that one option.
        TestClient revoked([&] {
            TestClient::Options options;
            options.identity = m_pairedDevice;
            return options;
        }());
        QVERIFY(revoked.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(revoked.wasRefused() || revoked.state() == TestClient::State::closed, kWait);
        QVERIFY(!m_secure->connected());
    }

    // Automatic mode on the Tailscale address the fake tool reports.
    void tailscaleAddressChangeStopsTheListener()
    {
        m_host->stopSharing();
        m_host->setAutomaticAddress(true);
        m_host->startSharing();
        QTRY_VERIFY_WITH_TIMEOUT(!m_host->isStarting(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->listenerReady(), kWait);
        QCOMPARE(m_secure->status(), QStringLiteral("Listening securely on %1:%2").arg(kTailnetAddress).arg(m_parts.port));

        // The same answer as before except for the computer's own entry, whose address now ends in
        // 104 instead of 103.
        QJsonObject moved = running();
        moved[QLatin1StringView("Self")]
            = node(QStringLiteral("self-id"), QStringLiteral("This Computer"), {QStringLiteral("100.101.102.104")});
        m_parts.tool.setStatus(bytes(moved));
        bool refreshed = false;
        m_host->refreshTailnet([&refreshed] { refreshed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(refreshed, kWait);
        // Checked as soon as the refresh reports back, so the listener must already be down by
        // then.
        QVERIFY(!m_secure->listening());
        QCOMPARE(m_secure->status(), QStringLiteral("Tailscale address changed. Start sharing to use the current address."));
        // The host knows the new address but does not move the listener there by itself; the user
        // has to start sharing again.
        QCOMPARE(m_host->address(), QStringLiteral("100.101.102.104"));
    }

    // Last: it ends this test's X server.
    void xServerGoingAwayEndsTheSession()
    {
        const DeviceIdentity::Saved identity = DeviceIdentity::generate().value();
        // A second writer on the same keyring entry that the host uses. It approves the device
        // without pairing, as the paired one was revoked.
        DeviceTrust writer(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()));
        QVERIFY(writer.loadTrust().ok());
        // Starts from what is stored, because saveTrust() is given the whole map: a map with only
        // the new device would leave out the others.
        DeviceAccessMap devices = writer.deviceAccess();
        ViewingDevice device(identity);
        devices.insert(device.client.fingerprint(), DeviceAccess::viewAndControl);
        QVERIFY(writer.saveTrust(devices).ok());

        // The previous test left the host in automatic mode with no listener, so it is stopped and
        // then shared on loopback again.
        m_host->stopSharing();
        listenOnLoopback();
        connectDisplay(device);
        waitForVideo(device);

        const qint64 server = qEnvironmentVariableIntValue("TESSAL_XVFB_PID");
        // An unset variable reads as 0, and kill() with 0 would signal this test's whole process
        // group.
        QVERIFY(server > 0);
        // SIGKILL cannot be caught, so the server has no chance to shut down in order; the host
        // sees only a lost connection.
        QCOMPARE(::kill(pid_t(server), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);
        // The suffix shows that only the session ended: the listener does not need the X server
        // and stays up.
        QCOMPARE(m_secure->status(), QStringLiteral("The connection to the X server was lost.") + kReadySuffix);
        QCOMPARE(m_host->preview()->errorMessage(),
                 QStringLiteral("Screen capture stopped: The connection to the X server was lost."));
        QVERIFY(m_secure->reconnectAllowed());
        QVERIFY(m_secure->listening());
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::disconnected);
        QCOMPARE(m_host->media()->status(), QStringLiteral("Video stopped"));
    }
};

// Without a GUI application Qt opens no X connection of its own, so the killed server does not
// take the test program with it.
QTEST_GUILESS_MAIN(WholeHostTest)
#include "tst_WholeHost.moc"
