// Clients that get through TLS and then misbehave, against the whole host on
// real parts (its own keyring and X server, TLS on loopback): each is ended
// with the host's own text, or held to its limit, and the owner's device gets
// in right after; and the owner's phone whose old connection went silent
// takes its session over. (Strangers that never finish TLS are in
// tst_SecureSessionTls.)
#include "host/HostSession.h"

#include "identity/Fingerprint.h"
#include "media/MediaSession.h"
#include "media/SignallingRules.h"
#include "session/SecureSession.h"
#include "support/InputMessages.h"
#include "support/RealHostParts.h"
#include "support/TailscaleStatusJson.h"
#include "support/TestClient.h"
#include "support/VideoReceiver.h"
#include "support/ViewingDevice.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

using namespace std::chrono_literals;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
const QString kReadySuffix = QStringLiteral(" · Listener ready");
constexpr int kWait = RealHostParts::kWait;

QByteArray framed(const SessionMessage& message)
{
    return SessionFramer::frame(message.encode().value());
}

} // namespace

class HostileClientsTest : public QObject {
    Q_OBJECT

private:
    RealHostParts m_parts;
    std::unique_ptr<HostSession> m_host;
    SecureSession* m_secure = nullptr;
    // The owner's phone, and an approved device that turned hostile.
    DeviceIdentity::Saved m_owner = DeviceIdentity::generate().value();
    DeviceIdentity::Saved m_hostile = DeviceIdentity::generate().value();

    // The hostile device through its hello, with a receiver answering the video.
    void connectDisplay(ViewingDevice& device)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->hasConnection(), kWait);
        QVERIFY(device.client.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
    }

    void expectEnded(const QString& reason)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->hasConnection(), kWait);
        QCOMPARE(m_secure->status(), reason + kReadySuffix);
    }

    // The host is ready for the next device: the owner's phone gets its
    // hello answered, its video and control, and leaves in order.
    void expectOwnerGetsIn()
    {
        ViewingDevice owner(m_owner);
        connectDisplay(owner);
        QTRY_VERIFY_WITH_TIMEOUT(owner.framesDecoded() > 0, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), RemoteControlStatus::allowed, kWait);
        owner.client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        expectEnded(QStringLiteral("Client ended session"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_parts.open();
        m_parts.tool.setStatus(tailscale_json::bytes(tailscale_json::running()));
        SecureSession::Timing timing;
        timing.heartbeatPeriod = 200ms;
        // Long enough that a quick takeover is told from one that waited
        // for it on a loaded machine; short enough for the tests that wait.
        timing.idleLimit = 6000ms;
        timing.proofLimit = 1000ms;
        m_host = std::make_unique<HostSession>(m_parts.makeSecureSession(timing), m_parts.services(), m_parts.hostSettings());
        m_secure = m_host->secure();
        RealHostParts::approve(*m_secure, m_owner, DeviceAccess::viewAndControl);
        RealHostParts::approve(*m_secure, m_hostile, DeviceAccess::viewAndControl);
        RealHostParts::shareOnLoopback(*m_host);
    }

    void cleanupTestCase()
    {
        m_host.reset();
        m_parts.close();
    }

    // A stranger let through TLS on the pairing code must prove it at once:
    // silent, or trickling a frame that never completes, it is dropped at the
    // proof's limit without a word, and the code stays on show.
    void strangerOnThePairingCodeMustProveItQuickly_data()
    {
        QTest::addColumn<bool>("trickles");
        QTest::newRow("silent") << false;
        QTest::newRow("trickling a frame") << true;
    }

    void strangerOnThePairingCodeMustProveItQuickly()
    {
        QFETCH(bool, trickles);
        m_secure->createPairingInvitation(QStringLiteral("Studio"));
        const PairingInvitation code = m_secure->pairingInvitation().value();
        QSignalSpy statusChanges(m_secure, &SecureSession::statusChanged);
        TestClient stranger;
        QVERIFY(stranger.connectTo(kLoopback, m_parts.port));
        QTRY_COMPARE_WITH_TIMEOUT(stranger.state(), TestClient::State::connected, kWait);
        QTimer trickle;
        connect(&trickle, &QTimer::timeout, &stranger, [&] { stranger.sendRaw("x"); });
        if (trickles) {
            stranger.sendRaw(QByteArray::fromHex("00020000"));
            trickle.start(100);
        }
        QTRY_VERIFY_WITH_TIMEOUT(stranger.state() >= TestClient::State::closed, kWait);
        QVERIFY(stranger.messages().isEmpty());
        QCOMPARE(statusChanges.count(), 0);
        QCOMPARE(m_secure->pairingInvitation(), std::optional<PairingInvitation>(code));
        QVERIFY(!m_secure->pendingFingerprint());
        m_secure->cancelPairing();
        expectOwnerGetsIn();
    }

    // The owner's phone changes networks: its display session goes silent,
    // without a FIN, and the phone connects again at once. The new
    // connection takes the session over; another approved device is still
    // refused while the session lives.
    void phoneThatChangedNetworksTakesOverItsSession()
    {
        auto before = std::make_unique<ViewingDevice>(m_owner);
        connectDisplay(*before);
        QTRY_VERIFY_WITH_TIMEOUT(before->framesDecoded() > 0, kWait);
        before->client.setAnswersPings(false);
        before->client.setReading(false);
        QStringList statuses;
        connect(m_secure, &SecureSession::statusChanged, this, [&] { statuses.append(m_secure->status()); });

        ViewingDevice after(m_owner);
        QElapsedTimer waited;
        waited.start();
        QVERIFY(after.client.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!after.received(QStringLiteral("hello")).isEmpty(), kWait);
        const qint64 helloAfter = waited.elapsed();
        qInfo("the phone's new connection got its hello after %lld ms", qlonglong(helloAfter));
        // The old session's idle limit is 6 s here, 12 s in the product: it was not waited for.
        QVERIFY2(helloAfter < 4000, qPrintable(QString::number(helloAfter)));
        QVERIFY(statuses.isEmpty()); // its certificate alone ends nothing: its hello does
        after.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(QStringLiteral("Authenticated · Encrypted connection")), kWait);
        QCOMPARE(statuses.first(), QStringLiteral("Connection interrupted") + kReadySuffix);
        QTRY_VERIFY_WITH_TIMEOUT(after.framesDecoded() > 0, kWait);
        QCOMPARE(m_secure->peerFingerprint(), std::optional<QString>(fingerprint(m_owner.certificate)));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), RemoteControlStatus::allowed, kWait);
        before.reset();

        TestClient::Options other;
        other.identity = m_hostile;
        TestClient otherDevice(other);
        QVERIFY(otherDevice.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(otherDevice.state() >= TestClient::State::closed, kWait);
        QVERIFY(otherDevice.messages().isEmpty());
        QVERIFY(m_secure->connected());
        QCOMPARE(m_secure->peerFingerprint(), std::optional<QString>(fingerprint(m_owner.certificate)));
        disconnect(m_secure, &SecureSession::statusChanged, this, nullptr);
        QCOMPARE(statuses.size(), 2); // the takeover, and nothing of the refused device

        after.client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        expectEnded(QStringLiteral("Client ended session"));
    }

    // An approved device announces a frame of the largest length and then
    // sends a byte now and then: bytes are no messages, so it is cut off as
    // a silent client is.
    void tricklingAFrameIsNoSignOfLife()
    {
        TestClient::Options options;
        options.identity = m_hostile;
        TestClient hostile(options);
        hostile.setAnswersPings(true);
        QVERIFY(hostile.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!hostile.messages().isEmpty(), kWait);
        hostile.sendHello(QStringLiteral("directory"));
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
        hostile.setAnswersPings(false);
        QByteArray header(4, '\0');
        qToBigEndian(quint32(SessionFramer::kMaximumMessageBytes), header.data());
        hostile.sendRaw(header);
        QTimer trickle;
        connect(&trickle, &QTimer::timeout, &hostile, [&] { hostile.sendRaw("{"); });
        trickle.start(50);
        expectEnded(QStringLiteral("Connection interrupted"));
        trickle.stop();
        expectOwnerGetsIn();
    }

    // Pings sent much faster than their pongs are read: the answers back up
    // and the session ends at the send limit, not with unbounded memory.
    void pingFloodThatReadsNothing()
    {
        TestClient::Options options;
        options.identity = m_hostile;
        options.receiveBufferBytes = 4096;
        TestClient hostile(options);
        QVERIFY(hostile.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!hostile.messages().isEmpty(), kWait);
        hostile.sendHello(QStringLiteral("directory"));
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
        hostile.setReading(false);
        const QByteArray pings = framed(SessionMessage::ofKind(QStringLiteral("ping"))).repeated(2000);
        QTimer flood;
        connect(&flood, &QTimer::timeout, &hostile, [&] { hostile.sendRaw(pings); });
        flood.start(5);
        expectEnded(QStringLiteral("Session send limit exceeded"));
        flood.stop();
        QCOMPARE(m_secure->sendBytes(), 0);
        expectOwnerGetsIn();
    }

    // Input far above the rate limit: no more than the limit is carried out,
    // the host says so, and the session and its video go on.
    void inputFasterThanTheRateLimit()
    {
        constexpr int kBurst = 2000;
        QByteArray burst;
        for (int i = 0; i < kBurst; ++i)
            burst += framed(inputMove((i % 100) / 100.0, 0.5));
        ViewingDevice hostile(m_hostile);
        connectDisplay(hostile);
        QTRY_VERIFY_WITH_TIMEOUT(hostile.framesDecoded() > 0, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), RemoteControlStatus::allowed, kWait);
        const qint64 acceptedBefore = m_host->inputCommandsAccepted();
        const qint64 receivedBefore = m_host->inputMessagesReceived();
        QStringList statuses;
        connect(m_host.get(), &HostSession::inputStatusChanged, this, [&] { statuses.append(m_host->inputStatus()); });
        QElapsedTimer sent;
        sent.start();
        hostile.client.sendRaw(burst);
        QTRY_COMPARE_WITH_TIMEOUT(m_host->inputMessagesReceived(), receivedBefore + kBurst, kWait);
        disconnect(m_host.get(), &HostSession::inputStatusChanged, this, nullptr);
        QVERIFY2(statuses.contains(QStringLiteral("Input rate limit reached.")), qPrintable(statuses.join(u'|')));
        // 120 in each one-second window the burst took, one more window when it straddled an end.
        const qint64 carriedOut = m_host->inputCommandsAccepted() - acceptedBefore;
        QVERIFY2(carriedOut <= 120 * (sent.elapsed() / 1000 + 2), qPrintable(QString::number(carriedOut)));
        // Once the window has passed, input is carried out again and the
        // video shows it.
        QVERIFY(m_secure->connected());
        QTest::qWait(1100);
        const qint64 framesBefore = hostile.framesDecoded();
        const qint64 acceptedAfter = m_host->inputCommandsAccepted();
        hostile.client.send(inputMove(0.9, 0.9));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->inputCommandsAccepted(), acceptedAfter + 1, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(hostile.framesDecoded() > framesBefore, kWait);
        hostile.client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        expectEnded(QStringLiteral("Client ended session"));
        expectOwnerGetsIn();
    }

    // A valid answer followed by thousands of candidates: the video cycle
    // ends at the candidate limit, and with it the session.
    void thousandsOfCandidatesAfterTheAnswer()
    {
        // Made first: the device is silent while it does, and the host cuts
        // off a device silent for longer than its idle limit.
        QByteArray flood;
        for (int i = 0; i < 5000; ++i) {
            SessionMessage candidate = SessionMessage::ofKind(QStringLiteral("ice"));
            candidate.text = QStringLiteral("candidate:%1 1 UDP 2015363327 127.0.0.1 %2 typ host").arg(i).arg(20'000 + i);
            candidate.index = 0;
            flood += framed(candidate);
        }
        ViewingDevice hostile(m_hostile);
        connectDisplay(hostile);
        QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->connected(), kWait);
        hostile.client.sendRaw(flood);
        expectEnded(QStringLiteral("Too many video candidates"));
        expectOwnerGetsIn();
    }
};

QTEST_GUILESS_MAIN(HostileClientsTest)
#include "tst_HostileClients.moc"
