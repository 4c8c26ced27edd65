// The coordinator on fakes: a fake listener and connection under the real
// secure session, a fake capture service, recording input services, a fake
// Tailscale tool, and the real media session answered by a receiving
// webrtcbin over loopback where a test needs the video connected.
#include "host/HostSession.h"

#include "../support/FakeHostServices.h"
#include "../support/FakeSecretBackend.h"
#include "../support/FakeSessionConnection.h"
#include "../support/FakeSessionListener.h"
#include "../support/FakeTailscaleTool.h"
#include "../support/TailscaleStatusJson.h"
#include "../support/VideoReceiver.h"
#include "identity/DeviceTrust.h"
#include "identity/Fingerprint.h"
#include "input/RemoteInput.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "session/SecureSession.h"
#include "tailnet/TailnetDiscovery.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using namespace tailscale_json;

// Lets inputDropped_data() put DeviceAccess values in a QTest data column and inputDropped() fetch
// them back, since test data travels as QVariant.
Q_DECLARE_METATYPE(DeviceAccess)

namespace {

// An upper bound, not a delay: the QTRY macros return as soon as their condition holds, so the
// long limit costs time only when a test is about to fail.
constexpr int kWaitMs = 30000;
// The address the host is expected to pick from the unmodified running() status. Tests compare
// against it after an automatic start or a refresh.
const QString kTailscaleAddress = QStringLiteral("100.101.102.103");
const QString kDisplay = QStringLiteral("display");
const QString kDirectory = QStringLiteral("directory");
// Taken from the fake services so that the display handed over by finishLoading() has the same ID
// the other fakes use.
constexpr quint32 kDisplayID = FakeHostServices::kDisplayID;

// The maximum is fixed at 100, so the capacity passed in is also the percentage:
// internalBattery(64) is 64 of 100, which directoryRequestIsAnswered() expects back as 64.
QVariantMap internalBattery(int percent)
{
    return {{QStringLiteral("Type"), QStringLiteral("InternalBattery")},
            {QStringLiteral("Is Present"), true},
            {QStringLiteral("Current Capacity"), percent},
            {QStringLiteral("Max Capacity"), 100},
            {QStringLiteral("Is Charging"), false}};
}

// Replaces just the "Self" node of a running status, so a test can move this computer to other
// addresses. An empty list is allowed and stands for a computer with no address.
QByteArray statusWithSelf(const QStringList& addresses)
{
    QJsonObject status = running();
    status[QLatin1StringView("Self")] = node(QStringLiteral("self-id"), QStringLiteral("This Computer"), addresses);
    return bytes(status);
}

// Changes the backend state alone. The "Self" node and its address stay in the JSON, so a host
// that went by the address and ignored the state would fail the "Tailscale stopped" rows.
QByteArray stoppedStatus()
{
    QJsonObject status = running();
    status[QLatin1StringView("BackendState")] = QStringLiteral("Stopped");
    return bytes(status);
}

// The meaning of the text depends on the kind: for "hello" it is the purpose, for "input" the
// command. Left out, it stays unset, which is not the same as an empty string.
SessionMessage message(const QString& kind, std::optional<QString> text = std::nullopt)
{
    SessionMessage built = SessionMessage::ofKind(kind);
    built.text = std::move(text);
    return built;
}

// Coordinates are fractions of the captured display, not pixels. On the 1280 by 800 display used
// here, (0.5, 0.5) ends up at (639.5, 399.5), that is 0.5 × 1279 and 0.5 × 799.
SessionMessage pointer(const QString& kind, double x, double y)
{
    SessionMessage input = message(QStringLiteral("input"), kind);
    input.x = x;
    input.y = y;
    return input;
}

// A device as the host sees it over a fake connection: its certificate, what
// the host sent it, and a queue of messages waiting for the host to read.
struct Device {
    // Must stay declared before the fingerprint, which is computed from it in declaration order. A
    // new identity is generated per Device, so two devices differ unless a test copies the
    // certificate across.
    QByteArray certificate = DeviceIdentity::generate().value().certificate;
    // The leading :: is needed because the member hides the function of the same name. The value
    // is computed once and does not follow a later change of the certificate.
    QString fingerprint = ::fingerprint(certificate);
    std::shared_ptr<FakeSessionConnection> connection;
    QList<SessionMessage> toHost;
    // Index of the next frame in connection->sentFrames that pump() has not decoded. connect()
    // does not reset it when it sets a new connection, so use a Device for one connection per
    // test.
    qsizetype framesSeen = 0;
    QList<SessionMessage> received;

    // Returns copies in order of arrival, or an empty list. It sees what pump() has decoded so
    // far, so a test expecting a message has to wait for it with a QTRY macro.
    QList<SessionMessage> receivedOfKind(const QString& kind) const
    {
        QList<SessionMessage> found;
        for (const SessionMessage& each : received) {
            if (each.kind == kind)
                found.append(each);
        }
        return found;
    }
};

} // namespace

// Each test gets fresh fakes from init() and builds its own host with makeHost(). The helpers then
// stack up in the order a real session goes: approve(), listenOn(), connect(), answerVideoAs(),
// runCapture(). The m_pump timer carries messages between the host and the devices whenever a test
// runs the event loop, so waiting in a test also moves the traffic.
class HostSessionTest : public QObject {
    Q_OBJECT

private:
    // Shared by the host's secret store and the separate writer in approve(), which is how an
    // approval written by the test reaches the host.
    std::shared_ptr<FakeSecretBackend> m_backend;
    std::shared_ptr<FakeListenerFactory> m_factory;
    std::unique_ptr<FakeHostServices> m_fakes;
    std::unique_ptr<FakeTailscaleTool> m_tool;
    std::unique_ptr<HostSession> m_host;
    // Borrowed from m_host and set by makeHost(). It must not be used once cleanup() has reset the
    // host.
    SecureSession* m_secure = nullptr;
    // Null until answerVideoAs() runs. While it is null, pump() records offers without answering
    // them, which keeps the video unconnected.
    std::unique_ptr<VideoReceiver> m_receiver;
    // Devices live on the stack of the running test, so these pointers are good only until it
    // returns. cleanup() stops the pump before clearing them.
    QList<Device*> m_devices;
    QTimer m_pump;

    // Builds the host on the fakes of init(). With loadIdentity false the trust is left unloaded,
    // the state before the identity exists. A failing QVERIFY in this or another helper records
    // the failure and returns from the helper, not from the calling test.
    void makeHost(bool loadIdentity = true)
    {
        SecureSession::Timing timing;
        // No spacing between accepted connections, so tests can present several one right after
        // another.
        timing.acceptSpacing = 0ms;
        auto* secure = new SecureSession(SecureStore(QString(SecureStore::kHostService), m_backend), m_factory, timing);
        if (loadIdentity)
            QVERIFY(secure->loadTrust().ok());
        HostSession::Settings settings;
        settings.tailscale = m_tool->settings();
        // Short, so that changes seen only by the monitor show up quickly: a wait of 100 ms spans
        // two intervals.
        settings.controlMonitorInterval = 50ms;
        m_host = std::make_unique<HostSession>(secure, m_fakes->services(), settings);
        m_secure = m_host->secure();
    }

    // Needs makeHost() first. The existing map is read and extended, so approving a second device
    // keeps the first, and approving the same fingerprint again replaces its access.
    void approve(const Device& device, DeviceAccess access)
    {
        DeviceTrust writer(SecureStore(QString(SecureStore::kHostService), m_backend));
        QVERIFY(writer.loadTrust().ok());
        DeviceAccessMap devices = writer.deviceAccess();
        devices.insert(device.fingerprint, access);
        QVERIFY(writer.saveTrust(devices).ok());
        // The write above went through another DeviceTrust object, so the host's session has to
        // load again to see the new entry before the device connects.
        QVERIFY(m_secure->loadTrust().ok());
    }

    // Manual mode, listening and ready on the address.
    void listenOn(const QString& address)
    {
        // Manual mode skips the Tailscale lookup, so the listener already exists when
        // startSharing() returns and can be checked without waiting.
        m_host->setAutomaticAddress(false);
        m_host->setAddress(address);
        m_host->startSharing();
        QVERIFY(m_factory->latest());
        // The fake listener does not become ready by itself; the test has to play the network's
        // part.
        m_factory->latest()->report(SessionListener::State::ready);
        QVERIFY(m_secure->listenerReady());
    }

    // The device through TLS and its hello.
    void connect(Device& device, const QString& purpose, bool supportsControlState = true)
    {
        // Requires a listener from listenOn() and a device that approve() has entered, since the
        // certificate check below must pass. The steps keep the order of a real connection:
        // accepted, certificate verified, ready, then hello. The session counts as connected only
        // after the hello has been read.
        m_devices.append(&device);
        device.connection = std::make_shared<FakeSessionConnection>();
        m_factory->latest()->connectionHandler(device.connection);
        // Calls the check the host gave the listener, in place of a TLS handshake. Tests about
        // strangers make the same call and expect false.
        QVERIFY(m_factory->lastParameters.verifyClient(device.connection.get(), {device.certificate}));
        device.connection->report(SessionConnection::State::ready);
        SessionMessage hello = message(QStringLiteral("hello"), purpose);
        // Without a control version the host must not send controlState messages to this device;
        // clientWithoutControlStateSupportIsNeverTold() relies on it.
        if (supportsControlState)
            hello.controlVersion = 1;
        send(device, hello);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWaitMs);
    }

    // Queued until the host reads; delivered by pump().
    void send(Device& device, const SessionMessage& sent)
    {
        // If the host is reading, the message is delivered before send() returns. Otherwise it
        // stays queued, in order, and a later pump() delivers it.
        device.toHost.append(sent);
        pump();
    }

    // Moves messages both ways: what the host sent is decoded (and its video
    // signals handed to the receiver), what a device queued is delivered
    // whenever the host is reading.
    void pump()
    {
        for (Device* device : std::as_const(m_devices)) {
            FakeSessionConnection& connection = *device->connection;
            // Completing a send may let the host send its next frame, so the queue is checked
            // afresh after each completion, and before the frames are read below.
            while (!connection.pending.isEmpty())
                connection.completeNext();
            for (; device->framesSeen < connection.sentFrames.size(); ++device->framesSeen) {
                const QByteArray& frame = connection.sentFrames.at(device->framesSeen);
                // A frame is a header of fixed length followed by the encoded message. The header
                // is cut off here, the reverse of SessionFramer::frame() used for delivery below.
                const SessionMessage received
                    = SessionMessage::decode(QByteArrayView(frame).sliced(SessionFramer::kHeaderBytes)).value();
                device->received.append(received);
                // An offer decoded before the receiver exists is recorded but not replayed to it
                // later. That is why answerVideoAs() has to follow connect() directly, before
                // other waits let the timer pump the offer.
                if (m_receiver && received.kind == u"offer")
                    m_receiver->takeOffer(*received.text);
                else if (m_receiver && received.kind == u"ice")
                    m_receiver->addCandidate(received);
            }
            // A frame is handed over only while the host has a receive outstanding. Reading one
            // message may or may not start the next receive, so this is checked per message; what
            // is left for a cancelled connection stays in the queue.
            while (!device->toHost.isEmpty() && connection.pendingReceive && !connection.cancelled)
                connection.deliver(SessionFramer::frame(device->toHost.takeFirst().encode().value()));
        }
    }

    // A receiving client that answers the host's offer through the device.
    void answerVideoAs(Device& device)
    {
        // The receiver has to exist before the pump() at the end, which may already find the
        // host's offer waiting. Both lambdas hold the device by reference, so it must outlive the
        // use of the receiver.
        m_receiver = std::make_unique<VideoReceiver>();
        // Passing this as context makes Qt run the lambda in the test's thread, even if the
        // receiver emits from another one. The device's queue is therefore touched by one thread.
        QObject::connect(m_receiver.get(), &VideoReceiver::answerReady, this,
                         [this, &device](const SessionMessage& answer) { send(device, answer); });
        QObject::connect(m_receiver.get(), &VideoReceiver::candidateReady, this,
                         [this, &device](const SessionMessage& candidate) { send(device, candidate); });
        pump();
    }

    // Displays listed by the fake service, the layout and the capture running.
    void runCapture()
    {
        // Plays the capture service step by step: the host asks for the displays, gets one, asks
        // for a capture, and is told it started. Each answer waits for its request, because the
        // fake has nothing to finish before that.
        QTRY_VERIFY_WITH_TIMEOUT(m_fakes->capture.loadPending(), kWaitMs);
        m_fakes->capture.finishLoading(QList<CaptureDisplay>{{kDisplayID, 1280, 800, 1.0, {}, {}}});
        // latest() is null until the host has made a capture, so it is tested before
        // startPending() is called on it.
        QTRY_VERIFY_WITH_TIMEOUT(m_fakes->capture.latest() && m_fakes->capture.latest()->startPending(), kWaitMs);
        m_fakes->capture.latest()->finishStart();
    }

    // The device approved with the access, connected for "display" on loopback.
    void connectOnLoopback(Device& device, DeviceAccess access)
    {
        approve(device, access);
        listenOn(QStringLiteral("127.0.0.1"));
        connect(device, kDisplay);
    }

    // An approved device with a display session whose video and capture run.
    void controlSession(Device& device)
    {
        // "Allowed" is the last state to be reached, as it takes the approval for control, a
        // connected video and a running capture. Waiting for it at the end means the tests using
        // this helper start from a settled session.
        connectOnLoopback(device, DeviceAccess::viewAndControl);
        answerVideoAs(device);
        QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->connected(), kWaitMs);
        runCapture();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), RemoteControlStatus::allowed, kWaitMs);
    }

    // Keeps order and repeats, so a test can compare the full sequence the device was told and
    // notice a state announced twice. A controlState message is expected to carry its state, which
    // is read without a check.
    QList<RemoteControlStatus> controlStates(const Device& device) const
    {
        QList<RemoteControlStatus> states;
        for (const SessionMessage& each : device.receivedOfKind(QStringLiteral("controlState")))
            states.append(*each.control);
        return states;
    }

    // Waits for the completion callback, not for a changed address, so it also works where the
    // refresh is expected to change nothing or not to run the tool at all.
    void refreshAndWait()
    {
        bool done = false;
        m_host->refreshTailnet([&done] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, kWaitMs);
    }

private Q_SLOTS:
    // The timer is connected once for the whole run. init() starts it and cleanup() stops it, so
    // no test is pumped with another test's devices.
    void initTestCase()
    {
        m_pump.setInterval(5);
        QObject::connect(&m_pump, &QTimer::timeout, this, [this] { pump(); });
    }

    // The host is deliberately not made here: some tests set up the fakes first, such as the
    // battery, or want a host whose trust is not loaded.
    void init()
    {
        m_backend = std::make_shared<FakeSecretBackend>();
        m_factory = std::make_shared<FakeListenerFactory>();
        m_fakes = std::make_unique<FakeHostServices>();
        m_tool = std::make_unique<FakeTailscaleTool>();
        m_tool->setStatus(bytes(running()));
        m_pump.start();
    }

    // The order matters. The pump stops first because the test's devices are already gone, the
    // receiver goes before it can signal to them, and the host goes before the fakes whose
    // services it uses.
    void cleanup()
    {
        m_pump.stop();
        m_receiver.reset();
        m_host.reset();
        m_devices.clear();
        m_fakes.reset();
        m_tool.reset();
    }

    // MARK: Starting and stopping sharing

    void secondStartDuringAutomaticStartDoesNothing()
    {
        // An automatic start has to ask Tailscale first, so isStarting() stays true after the call
        // returns. The unchanged request ID, the single tool run and the single listener together
        // show that the second call did not begin another start.
        makeHost();
        m_host->startSharing();
        QVERIFY(m_host->isStarting());
        const QUuid request = m_host->startRequestID();
        m_host->startSharing();
        QCOMPARE(m_host->startRequestID(), request);
        QTRY_VERIFY_WITH_TIMEOUT(!m_host->isStarting(), kWaitMs);
        QCOMPARE(m_tool->runs(), 1);
        QCOMPARE(m_factory->made.size(), 1);
        QCOMPARE(m_factory->lastParameters.address, kTailscaleAddress);
        QVERIFY(m_secure->listening());
    }

    void manualAddressIsTrimmedButKeptAsTyped()
    {
        makeHost();
        m_host->setAutomaticAddress(false);
        const QString typed = QStringLiteral(" 100.64.0.7\n");
        m_host->setAddress(typed);
        m_host->startSharing();
        QVERIFY(m_factory->latest());
        QCOMPARE(m_factory->lastParameters.address, QStringLiteral("100.64.0.7"));
        QCOMPARE(m_host->address(), typed);
        QVERIFY(!m_host->isStarting());
        QCOMPARE(m_tool->runs(), 0);
    }

    // Stopping does not discard the lookup: its address is still taken over, but no listener may
    // be opened from it.
    void stopDuringAutomaticStartWins()
    {
        makeHost();
        m_host->startSharing();
        m_host->stopSharing();
        QVERIFY(!m_host->isStarting());
        // The address appearing shows that the lookup has finished. The short wait after it gives
        // a wrongly continued start the time to open a listener, which the next check would catch.
        QTRY_COMPARE_WITH_TIMEOUT(m_host->address(), kTailscaleAddress, kWaitMs);
        QTest::qWait(50);
        QVERIFY(m_factory->made.isEmpty());
        QVERIFY(!m_secure->listening());
        QCOMPARE(m_secure->status(), QStringLiteral("Stopped"));
    }

    // The first start's late completion must leave the newer start's flag alone.
    void lateStartLeavesNewerStartAlone()
    {
        makeHost();
        QSignalSpy starting(m_host.get(), &HostSession::isStartingChanged);
        m_host->startSharing();
        m_host->stopSharing();
        m_host->startSharing();
        QVERIFY(m_host->isStarting());
        QTRY_VERIFY_WITH_TIMEOUT(!m_host->isStarting(), kWaitMs);
        // Four changes: on with the first start, off with the stop, on with the second start, off
        // when that one finishes. If the first start's completion cleared the flag too early, the
        // second start would be reported finished before it had a listener.
        QCOMPARE(starting.size(), 4);
        QCOMPARE(m_factory->made.size(), 1);
        QVERIFY(m_secure->listening());
    }

    // The start ends without making a listener, and the session's status then shows the reason
    // from the Tailscale lookup instead of a listening text.
    void automaticStartWithoutTailscaleShowsTheReaderStatus()
    {
        makeHost();
        m_tool->setStatus(stoppedStatus());
        m_host->startSharing();
        QTRY_VERIFY_WITH_TIMEOUT(!m_host->isStarting(), kWaitMs);
        QVERIFY(!m_secure->listening());
        QVERIFY(m_factory->made.isEmpty());
        QCOMPARE(m_secure->status(), QStringLiteral("Connect Tailscale to find your devices."));
    }

    // MARK: Following the address

    void addressFollowing_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QByteArray>("laterStatus");
        QTest::addColumn<QString>("expectedAddress");
        QTest::addColumn<bool>("expectedListening");
        QTest::addColumn<QString>("expectedStatus");

        const QByteArray moved = statusWithSelf({QStringLiteral("100.64.9.9")});
        const QString listeningStatus = QStringLiteral("Listening securely on 100.101.102.103:48223");
        QTest::newRow("automatic, listening, new address")
            << true << true << moved << QStringLiteral("100.64.9.9") << false
            << QStringLiteral("Tailscale address changed. Start sharing to use the current address.");
        QTest::newRow("automatic, idle, new address")
            << true << false << moved << QStringLiteral("100.64.9.9") << false << QStringLiteral("Stopped");
        // With Tailscale stopped, the last known address is kept, although sharing ends.
        QTest::newRow("automatic, listening, Tailscale stopped")
            << true << true << stoppedStatus() << kTailscaleAddress << false
            << QStringLiteral("Tailscale is unavailable. Sharing stopped.");
        QTest::newRow("automatic, idle, Tailscale stopped")
            << true << false << stoppedStatus() << kTailscaleAddress << false << QStringLiteral("Stopped");
        QTest::newRow("manual, listening, new address")
            << false << true << moved << kTailscaleAddress << true << listeningStatus;
        QTest::newRow("manual, listening, Tailscale stopped")
            << false << true << stoppedStatus() << kTailscaleAddress << true << listeningStatus;
    }

    // Checks the starting state before changing the status, so a failure after the second refresh
    // belongs to the change itself.
    void addressFollowing()
    {
        QFETCH(bool, automatic);
        QFETCH(bool, listening);
        QFETCH(QByteArray, laterStatus);
        QFETCH(QString, expectedAddress);
        QFETCH(bool, expectedListening);
        QFETCH(QString, expectedStatus);

        makeHost();
        // There are three ways into the starting state: an automatic start, a bare refresh that
        // fills in the address without listening, or a manual listener. The data has no idle
        // manual row, so that branch does not look at the listening flag.
        if (automatic) {
            if (listening) {
                m_host->startSharing();
                QTRY_VERIFY_WITH_TIMEOUT(!m_host->isStarting(), kWaitMs);
                m_factory->latest()->report(SessionListener::State::ready);
            } else {
                refreshAndWait();
            }
        } else {
            listenOn(kTailscaleAddress);
        }
        QCOMPARE(m_host->address(), kTailscaleAddress);
        QCOMPARE(m_secure->listening(), listening);

        m_tool->setStatus(laterStatus);
        refreshAndWait();
        QCOMPARE(m_host->address(), expectedAddress);
        QCOMPARE(m_secure->listening(), expectedListening);
        QCOMPARE(m_secure->status(), expectedStatus);
    }

    void preferredAddress_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("expected");
        QTest::newRow("IPv6 then IPv4") << QStringList{QStringLiteral("fd7a:115c:a1e0::53"), QStringLiteral("100.64.1.2")}
                                        << QStringLiteral("100.64.1.2");
        QTest::newRow("IPv6 only") << QStringList{QStringLiteral("fd7a:115c:a1e0::53")}
                                   << QStringLiteral("fd7a:115c:a1e0::53");
        QTest::newRow("no address: unavailable, nothing changes") << QStringList{} << QStringLiteral("127.0.0.1");
    }

    void preferredAddress()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QString, expected);
        makeHost();
        m_tool->setStatus(statusWithSelf(addresses));
        refreshAndWait();
        QCOMPARE(m_host->address(), expected);
    }

    // The refresh must still call back, or refreshAndWait() would time out, but it may not run the
    // tool, fill the directory or change the address.
    void refreshBeforeTheIdentityExistsTouchesNothing()
    {
        makeHost(false);
        refreshAndWait();
        QCOMPARE(m_tool->runs(), 0);
        QVERIFY(!m_host->discovery()->directory());
        QCOMPARE(m_host->address(), QStringLiteral("127.0.0.1"));
    }

    void failedPermissionSaveStopsSharing()
    {
        makeHost();
        Device device;
        connectOnLoopback(device, DeviceAccess::viewOnly);
        // Set after connectOnLoopback(), because approve() writes through the same backend and
        // would fail too. From here on the stored permission cannot be updated, and the host is
        // expected to drop both the connection and the listener instead of going on with an
        // unsaved change.
        m_backend->updateFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 5};
        const auto changed = m_host->changeDeviceAccess(device.fingerprint, DeviceAccess::viewAndControl);
        QVERIFY(!changed.ok());
        QVERIFY(!m_secure->listening());
        QVERIFY(!m_secure->connected());
        QCOMPARE(m_secure->status(),
                 QStringLiteral("Device permission could not be saved: ") + changed.error().description());
    }

    // MARK: Session start and end

    void directorySessionStartsNoVideoNoMonitor()
    {
        makeHost();
        Device device;
        approve(device, DeviceAccess::viewAndControl);
        listenOn(QStringLiteral("127.0.0.1"));
        // The user's own preview runs meanwhile and must outlive the session.
        m_host->preview()->loadDisplays();
        m_fakes->capture.finishLoading(QList<CaptureDisplay>{{kDisplayID, 1280, 800, 1.0, {}, {}}});
        m_host->preview()->startCapture();
        m_fakes->capture.latest()->finishStart();
        QCOMPARE(m_host->preview()->phase(), ScreenPreview::Phase::running);
        // Set before the connection to show that a directory session leaves the pause as it is. A
        // display session clears it, see displaySessionAnnouncesPreparingAndEndsCleanly().
        m_host->pauseControl();

        connect(device, kDirectory);
        QVERIFY(!m_host->controlMonitorRunning());
        QCOMPARE(m_host->media()->status(), QStringLiteral("Video stopped"));
        QVERIFY(m_host->controlPaused());
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::disconnected);

        send(device, message(QStringLiteral("stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWaitMs);
        QCOMPARE(m_secure->status(), QStringLiteral("Client ended session · Listener ready"));
        // Gives any delayed work from the session's end a chance to run before the preview is
        // checked.
        QTest::qWait(20);
        QCOMPARE(m_host->preview()->phase(), ScreenPreview::Phase::running);
        QVERIFY(controlStates(device).isEmpty());
    }

    void loopbackFlagFollowsTheBoundAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("IPv4 loopback") << QStringLiteral("127.0.0.1") << true;
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << true;
        QTest::newRow("Tailscale") << kTailscaleAddress << false;
    }

    // The flag must follow the address the listener was bound to. The control monitor runs for a
    // display session on any of the addresses in the table.
    void loopbackFlagFollowsTheBoundAddress()
    {
        QFETCH(QString, address);
        QFETCH(bool, loopback);
        makeHost();
        Device device;
        approve(device, DeviceAccess::viewAndControl);
        listenOn(address);
        connect(device, kDisplay);
        QCOMPARE(m_host->media()->loopback(), loopback);
        QVERIFY(m_host->controlMonitorRunning());
    }

    void displaySessionAnnouncesPreparingAndEndsCleanly()
    {
        makeHost();
        Device device;
        approve(device, DeviceAccess::viewAndControl);
        listenOn(QStringLiteral("127.0.0.1"));
        // Paused before the device connects, so the check below shows that a display session
        // begins unpaused.
        m_host->pauseControl();
        connect(device, kDisplay);
        QVERIFY(!m_host->controlPaused());
        // No receiver answers the video here, so "preparing" is the only state the device may be
        // told. Waiting for the offer next makes sure the video had really begun before the
        // session is stopped.
        QTRY_COMPARE_WITH_TIMEOUT(controlStates(device), QList{RemoteControlStatus::preparing}, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!device.receivedOfKind(QStringLiteral("offer")).isEmpty(), kWaitMs);

        const QUuid generation = m_host->generation();
        QCOMPARE(m_fakes->poster.forgotten, 0);
        send(device, message(QStringLiteral("stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWaitMs);
        QVERIFY(m_host->generation() != generation);
        // Nothing of the session's input carries over to the next.
        QCOMPARE(m_fakes->poster.forgotten, 1);
        QVERIFY(!m_host->controlMonitorRunning());
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::disconnected);
        QCOMPARE(m_host->inputStatus(), QStringLiteral("Remote control is disconnected."));
        QCOMPARE(m_host->media()->status(), QStringLiteral("Video stopped"));
    }

    void clientWithoutControlStateSupportIsNeverTold()
    {
        makeHost();
        Device device;
        approve(device, DeviceAccess::viewOnly);
        listenOn(QStringLiteral("127.0.0.1"));
        connect(device, kDisplay, false);
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::viewOnly);
        m_host->pauseControl();
        // The offer proves that messages from the host do reach this device, so the missing
        // controlState is not just a message that has yet to be pumped.
        QVERIFY(QTest::qWaitFor([&] { return !device.receivedOfKind(QStringLiteral("offer")).isEmpty(); }, kWaitMs));
        QVERIFY(controlStates(device).isEmpty());
        // The device is view only and control is paused as well; the view only text takes
        // precedence.
        QCOMPARE(m_host->inputStatus(), QStringLiteral("View only · Allow control for this device in Tessal Host."));
    }

    // A stranger's refused handshake is no session: nothing of the host changes.
    void refusedStrangerChangesNothing()
    {
        makeHost();
        listenOn(QStringLiteral("127.0.0.1"));
        m_host->preview()->loadDisplays();
        m_fakes->capture.finishLoading(QList<CaptureDisplay>{{kDisplayID, 1280, 800, 1.0, {}, {}}});
        m_host->preview()->startCapture();
        m_fakes->capture.latest()->finishStart();
        const QUuid generation = m_host->generation();

        // Set up by hand because connect() insists on a passed certificate check and a finished
        // hello. This device was not approved, so the check must fail.
        Device stranger;
        stranger.connection = std::make_shared<FakeSessionConnection>();
        m_factory->latest()->connectionHandler(stranger.connection);
        QVERIFY(!m_factory->lastParameters.verifyClient(stranger.connection.get(), {stranger.certificate}));
        QTest::qWait(20);
        QCOMPARE(m_host->preview()->phase(), ScreenPreview::Phase::running);
        QCOMPARE(m_host->generation(), generation);
        QCOMPARE(m_host->inputStatus(), QStringLiteral("Remote control is disconnected."));
    }

    // Strangers trying while a display session runs leave it alone: its
    // connection, video, control and the status stay as they were.
    void strangersLeaveALiveSessionAlone()
    {
        makeHost();
        Device device;
        controlSession(device);
        const QString status = m_secure->status();
        // The spies are made after the session has settled, so they count just what the strangers
        // cause.
        QSignalSpy statusChanges(m_secure, &SecureSession::statusChanged);
        QSignalSpy controlChanges(m_host.get(), &HostSession::controlStatusChanged);
        for (int i = 0; i < 3; ++i) {
            Device stranger;
            stranger.connection = std::make_shared<FakeSessionConnection>();
            m_factory->latest()->connectionHandler(stranger.connection);
            QVERIFY(!m_factory->lastParameters.verifyClient(stranger.connection.get(), {stranger.certificate}));
            stranger.connection->report(SessionConnection::State::failed, TessalError{QStringLiteral("certificate refused")});
            QVERIFY(stranger.connection->cancelled);
        }
        QTest::qWait(100); // a few control checks
        QVERIFY(m_secure->connected());
        QVERIFY(!device.connection->cancelled);
        QVERIFY(m_host->media()->connected());
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::allowed);
        QCOMPARE(m_secure->status(), status);
        QCOMPARE(statusChanges.count(), 0);
        QCOMPARE(controlChanges.count(), 0);
    }

    // The phone opens its device list while it shows this computer: the
    // directory hello on its second connection goes without a word, and the
    // display session goes on with its video and control.
    void devicesListRequestKeepsItsDisplaySession()
    {
        makeHost();
        Device device;
        controlSession(device);
        const QUuid generation = m_host->generation();
        const QString status = m_secure->status();

        // Has the certificate of the device already connected, so it passes the check as the same
        // client on a second connection. It is not added to m_devices, which is why the hello is
        // delivered by hand.
        Device list;
        list.certificate = device.certificate;
        list.connection = std::make_shared<FakeSessionConnection>();
        m_factory->latest()->connectionHandler(list.connection);
        QVERIFY(m_factory->lastParameters.verifyClient(list.connection.get(), {list.certificate}));
        list.connection->report(SessionConnection::State::ready);
        // The fake can take a message only while the host is reading, so this has to hold before
        // the hello is delivered.
        QVERIFY(list.connection->pendingReceive);
        list.connection->deliver(SessionFramer::frame(message(QStringLiteral("hello"), kDirectory).encode().value()));

        QVERIFY(list.connection->cancelled);
        QVERIFY(!device.connection->cancelled);
        QVERIFY(m_secure->connected());
        QCOMPARE(m_secure->peerPurpose(), kDisplay);
        QCOMPARE(m_secure->status(), status);
        QCOMPARE(m_host->generation(), generation);
        // Two monitor intervals, enough for a delayed loss of control or video to show.
        QTest::qWait(100);
        QVERIFY(m_host->media()->connected());
        QCOMPARE(m_host->preview()->phase(), ScreenPreview::Phase::running);
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::allowed);
    }

    // MARK: Video and control

    void videoStartsCaptureThenGeometryThenAllowed()
    {
        makeHost();
        Device device;
        controlSession(device);
        QCOMPARE(m_fakes->capture.latest()->frameRequests, 1);
        QTRY_COMPARE_WITH_TIMEOUT(device.receivedOfKind(QStringLiteral("geometry")).size(), 1, kWaitMs);
        const auto geometry = device.receivedOfKind(QStringLiteral("geometry"));
        QCOMPARE(geometry.first().width, 1280);
        QCOMPARE(geometry.first().height, 800);
        // Compares the whole list: "preparing" once, then "allowed" once. A repeated or additional
        // state would fail the test.
        QTRY_COMPARE_WITH_TIMEOUT(controlStates(device),
                                  (QList{RemoteControlStatus::preparing, RemoteControlStatus::allowed}), kWaitMs);
        QCOMPARE(m_host->inputStatus(), QStringLiteral("Control ready"));
        QVERIFY(m_host->input()->enabled());
    }

    // The picture is ready when the video connects; nothing of it leaves before.
    void captureStartsWhileTheVideoIsNegotiated()
    {
        makeHost();
        Device device;
        connectOnLoopback(device, DeviceAccess::viewAndControl);
        // No receiver was made, so the offer stays unanswered and the video cannot connect while
        // the capture gets going.
        runCapture();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->preview()->phase(), ScreenPreview::Phase::running, kWaitMs);
        QVERIFY(!m_host->media()->connected());
        Nv12BufferPool pool(64, 64, 1);
        // The frame reaches the preview, which counts it, but must not be passed to the media
        // session. The device gets no geometry either while the video is unconnected.
        m_fakes->capture.latest()->deliver(CaptureFrameStatus::complete, pool.acquire());
        QCOMPARE(m_host->preview()->framesReceived(), 1);
        QCOMPARE(m_host->media()->framesSubmitted(), 0);
        QVERIFY(device.receivedOfKind(QStringLiteral("geometry")).isEmpty());
    }

    // Goes through the steps of runCapture() itself because the last one has to report an error.
    // The session ends with that error in its status, while the listener stays ready and the
    // device may reconnect.
    void captureThatCannotStartEndsTheSession()
    {
        makeHost();
        Device device;
        connectOnLoopback(device, DeviceAccess::viewAndControl);
        answerVideoAs(device);
        QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->connected(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_fakes->capture.loadPending(), kWaitMs);
        m_fakes->capture.finishLoading(QList<CaptureDisplay>{{kDisplayID, 1280, 800, 1.0, {}, {}}});
        QTRY_VERIFY_WITH_TIMEOUT(m_fakes->capture.latest() && m_fakes->capture.latest()->startPending(), kWaitMs);
        m_fakes->capture.latest()->finishStart(TessalError{QStringLiteral("no shared memory")});
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWaitMs);
        QCOMPARE(m_secure->status(), QStringLiteral("Could not start preview: no shared memory · Listener ready"));
        QVERIFY(m_secure->reconnectAllowed());
    }

    // Session video of an ended session must not start capture for nobody.
    void staleSessionVideoDoesNothing()
    {
        makeHost();
        Device device;
        connectOnLoopback(device, DeviceAccess::viewAndControl);
        answerVideoAs(device);
        QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->connected(), kWaitMs);
        // The list of displays must still be outstanding when the session ends. It is then
        // completed late, and the test checks that no capture is made from it.
        QVERIFY(m_fakes->capture.loadPending());
        send(device, message(QStringLiteral("stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWaitMs);
        m_fakes->capture.finishLoading(QList<CaptureDisplay>{{kDisplayID, 1280, 800, 1.0, {}, {}}});
        QTest::qWait(50);
        QVERIFY(m_fakes->capture.made.isEmpty());
        QVERIFY(device.receivedOfKind(QStringLiteral("geometry")).isEmpty());
    }

    void monitorNoticesChangesNobodyReports_data()
    {
        QTest::addColumn<bool>("accessibilityWithdrawn");
        QTest::addColumn<RemoteControlStatus>("expected");
        QTest::addColumn<QString>("text");
        QTest::newRow("input permission withdrawn")
            << true << RemoteControlStatus::permissionsRequired
            << QStringLiteral("Allow input for Tessal Host on your computer. On Linux, the X server must offer the "
                              "XTest extension; on Windows, check desktop access.");
        QTest::newRow("display disconnected") << false << RemoteControlStatus::preparing
                                              << QStringLiteral("Preparing remote control…");
    }

    // The fakes are changed without any signal, so the periodic check is what finds out. Both the
    // host's own text and the state sent to the device have to follow, and input has to be
    // switched off.
    void monitorNoticesChangesNobodyReports()
    {
        QFETCH(bool, accessibilityWithdrawn);
        QFETCH(RemoteControlStatus, expected);
        QFETCH(QString, text);
        makeHost();
        Device device;
        controlSession(device);
        if (accessibilityWithdrawn)
            m_fakes->accessibility.trusted = false;
        else
            m_fakes->displays.active.clear();
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), expected, kWaitMs);
        QCOMPARE(m_host->inputStatus(), text);
        QTRY_COMPARE_WITH_TIMEOUT(controlStates(device).last(), expected, kWaitMs);
        QVERIFY(!m_host->input()->enabled());
    }

    // The control status is checked every monitor interval from what is
    // already open; display access is asked only when the user rechecks.
    void controlChecksNeverAskForDisplayAccess()
    {
        makeHost();
        Device device;
        controlSession(device);
        // Read after the session has settled, because setting it up may itself check the screen
        // access.
        const int checks = m_fakes->capture.screenChecks;
        // Six intervals of the monitor.
        QTest::qWait(300);
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::allowed);
        QCOMPARE(m_fakes->capture.screenChecks, checks);
    }

    void pauseReleasesAHeldDragWhereItWas()
    {
        makeHost();
        Device device;
        controlSession(device);
        // By the same reckoning as in pointer(), the drag starts at x = 0.25 × 1279 = 319.75 and
        // moves to 639.5. The release is expected at the second point, so the two must differ.
        send(device, pointer(QStringLiteral("dragStart"), 0.25, 0.5));
        QTRY_VERIFY_WITH_TIMEOUT(m_host->input()->dragging(), kWaitMs);
        send(device, pointer(QStringLiteral("dragMove"), 0.5, 0.5));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->input()->lastPoint(), QPointF(639.5, 399.5), kWaitMs);
        // Drops the events of the drag so far, so that what remains afterwards is exactly what the
        // pause posted.
        m_fakes->poster.posted.clear();

        m_host->pauseControl();
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::paused);
        QVERIFY(!m_host->input()->dragging());
        QCOMPARE(m_fakes->poster.posted.size(), size_t(1));
        QCOMPARE(m_fakes->poster.posted.front().type, InputEvent::Type::leftMouseUp);
        QCOMPARE(m_fakes->poster.posted.front().position, QPointF(639.5, 399.5));
        QCOMPARE(m_host->inputStatus(), QStringLiteral("Control paused on your computer."));
        QTRY_COMPARE_WITH_TIMEOUT(controlStates(device).last(), RemoteControlStatus::paused, kWaitMs);

        // Video and capture kept running during the pause, so control is allowed again at once,
        // without going through "preparing".
        m_host->resumeControl();
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::allowed);
        QTRY_COMPARE_WITH_TIMEOUT(controlStates(device).last(), RemoteControlStatus::allowed, kWaitMs);
    }

    // Input the status does not allow is dropped and counted, never posted.
    void inputDropped_data()
    {
        // Each row takes away one condition for control and leaves the others in place, so the
        // expected text names the one that is missing.
        QTest::addColumn<DeviceAccess>("access");
        QTest::addColumn<bool>("videoAndCapture");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("text");
        QTest::newRow("view only") << DeviceAccess::viewOnly << true << false << true
                                   << QStringLiteral("View only · Allow control for this device in Tessal Host.");
        QTest::newRow("video not connected yet") << DeviceAccess::viewAndControl << false << false << true
                                                 << QStringLiteral("Preparing remote control…");
        QTest::newRow("paused") << DeviceAccess::viewAndControl << true << true << true
                                << QStringLiteral("Control paused on your computer.");
        QTest::newRow("input not permitted")
            << DeviceAccess::viewAndControl << true << false << false
            << QStringLiteral("Allow input for Tessal Host on your computer. On Linux, the X server must offer the "
                              "XTest extension; on Windows, check desktop access.");
    }

    void inputDropped()
    {
        QFETCH(DeviceAccess, access);
        QFETCH(bool, videoAndCapture);
        QFETCH(bool, paused);
        QFETCH(bool, trusted);
        QFETCH(QString, text);
        makeHost();
        Device device;
        connectOnLoopback(device, access);
        if (videoAndCapture) {
            answerVideoAs(device);
            QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->connected(), kWaitMs);
            runCapture();
            // Waits for the geometry, not for "allowed", because a view only device does not reach
            // that state.
            QTRY_VERIFY_WITH_TIMEOUT(!device.receivedOfKind(QStringLiteral("geometry")).isEmpty(), kWaitMs);
        }
        if (paused)
            m_host->pauseControl();
        // Set last, so the session is built up normally and the permission is missing only when
        // the click arrives.
        m_fakes->accessibility.trusted = trusted;

        send(device, pointer(QStringLiteral("click"), 0.5, 0.5));
        // One message received and none accepted shows that the click arrived and was dropped, not
        // that it was still on its way.
        QTRY_COMPARE_WITH_TIMEOUT(m_host->inputMessagesReceived(), 1, kWaitMs);
        QCOMPARE(m_host->inputCommandsAccepted(), 0);
        QCOMPARE(m_host->inputStatus(), text);
        QVERIFY(m_fakes->poster.posted.empty());
    }

    // Counterpart of inputDropped(): with all conditions met, the click is counted as accepted,
    // aimed at the captured display and posted.
    void acceptedInputIsCountedAndReported()
    {
        makeHost();
        Device device;
        controlSession(device);
        send(device, pointer(QStringLiteral("click"), 0.5, 0.5));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->inputMessagesReceived(), 1, kWaitMs);
        QCOMPARE(m_host->inputCommandsAccepted(), 1);
        QCOMPARE(m_host->input()->displayID(), kDisplayID);
        QCOMPARE(m_host->inputStatus(), QStringLiteral("Posted click to the desktop"));
        QVERIFY(!m_fakes->poster.posted.empty());
        // A refresh that keeps "allowed" keeps the input's own text.
        const QString reported = m_host->inputStatus();
        m_host->refreshControlStatus(false);
        QCOMPARE(m_host->inputStatus(), reported);
    }

    void revokingTheConnectedDeviceEndsItsSession()
    {
        makeHost();
        Device device;
        controlSession(device);
        m_secure->revokeDevice(device.fingerprint);
        QVERIFY(!m_secure->connected());
        QCOMPARE(m_host->controlStatus(), RemoteControlStatus::disconnected);
        QCOMPARE(m_host->media()->status(), QStringLiteral("Video stopped"));
        // The connection and the video end within the call, but the capture winds down afterwards,
        // hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(m_host->preview()->phase(), ScreenPreview::Phase::stopping, kWaitMs);
    }

    // MARK: Directory requests

    void directoryRequestIsAnswered_data()
    {
        QTest::addColumn<bool>("hasBattery");
        QTest::newRow("with battery") << true;
        QTest::newRow("without battery") << false;
    }

    // View only access is enough to ask for the directory. The battery is set before the host is
    // made, and without one the answer must leave the field out instead of reporting a zero.
    void directoryRequestIsAnswered()
    {
        QFETCH(bool, hasBattery);
        if (hasBattery)
            m_fakes->power.batteries = QVariantList{internalBattery(64)};
        makeHost();
        Device device;
        approve(device, DeviceAccess::viewOnly);
        listenOn(QStringLiteral("127.0.0.1"));
        connect(device, kDirectory);
        send(device, message(QStringLiteral("directoryRequest")));
        QTRY_COMPARE_WITH_TIMEOUT(device.receivedOfKind(kDirectory).size(), 1, kWaitMs);
        const SessionMessage answer = device.receivedOfKind(kDirectory).first();
        QCOMPARE(answer.directory->local.addresses.first(), kTailscaleAddress);
        QCOMPARE(answer.directory->battery.has_value(), hasBattery);
        if (hasBattery)
            QCOMPARE(answer.directory->battery->percentage, 64);
    }

    // The first client's request starts a Tailscale lookup, and the client is gone before the
    // result is in. The second client is connected by then but did not ask, so the answer must not
    // go to it either.
    void directoryRequestOfASwappedClientIsAnsweredToNobody()
    {
        makeHost();
        Device first;
        Device second;
        approve(first, DeviceAccess::viewOnly);
        approve(second, DeviceAccess::viewOnly);
        listenOn(QStringLiteral("127.0.0.1"));
        connect(first, kDirectory);
        send(first, message(QStringLiteral("directoryRequest")));
        // Ends the connection from the client's side, with no data in the last delivery.
        first.connection->deliver({}, true);
        QVERIFY(!m_secure->connected());
        connect(second, kDirectory);
        // The single run is the first client's lookup. Waiting until it is over, and a little
        // longer, gives a misdirected answer time to appear before both devices are checked.
        QTRY_COMPARE_WITH_TIMEOUT(m_tool->runs(), 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_host->discovery()->refreshing(), kWaitMs);
        QTest::qWait(50);
        QVERIFY(first.receivedOfKind(kDirectory).isEmpty());
        QVERIFY(second.receivedOfKind(kDirectory).isEmpty());
        QVERIFY(m_secure->connected());
    }
};

// Runs the tests on a QCoreApplication, so no display is needed, while the timers and waits still
// have an event loop.
QTEST_GUILESS_MAIN(HostSessionTest)
#include "tst_HostSession.moc"
