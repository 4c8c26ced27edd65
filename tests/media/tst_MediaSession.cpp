#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "media/SignallingRules.h"
#include "media/WebRtcPeer.h"
#include "support/SyntheticVideo.h"
#include "support/VideoReceiver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kConnected = QStringLiteral("Encrypted video connected");
const QString kNegotiating = QStringLiteral("Negotiating encrypted video…");
const QString kStopped = QStringLiteral("Video stopped");
const QString kInvalid = QStringLiteral("Invalid video negotiation");
const QString kTooManyCandidates = QStringLiteral("Too many video candidates");
const QString kTimedOut = QStringLiteral("Video connection timed out. Check Tailscale reachability.");
const QString kInterrupted = QStringLiteral("Video connection interrupted");
const QHostAddress kLoopback(QHostAddress::LocalHost);
// Generous: negotiation under the sanitizers on a busy machine.
constexpr int kConnectMilliseconds = 30'000;


SessionMessage description(const QString& kind, const QString& text)
{
    SessionMessage message = SessionMessage::ofKind(kind);
    message.text = text;
    return message;
}

SessionMessage loopbackCandidate(int port)
{
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("ice"));
    message.text = QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 %1 typ host").arg(port);
    message.index = 0;
    return message;
}

qsizetype openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

// Threads of this process that a peer's pipeline started (its ICE agent's among them).
qsizetype peerThreads()
{
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return std::count_if(tasks.cbegin(), tasks.cend(), [](const QString& task) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        return name.open(QIODevice::ReadOnly) && name.readAll().startsWith("webrtcbin");
    });
}

// A MediaSession wired to a receiving client over loopback, recording what
// the session sends and reports.
struct Harness {
    explicit Harness(std::chrono::milliseconds timeout = MediaSession::kDefaultConnectionTimeout) : session(timeout)
    {
        session.setSendSignal([this](const SessionMessage& message) {
            sent.append(message);
            if (!receiver)
                return;
            if (message.kind == u"offer")
                receiver->takeOffer(*message.text);
            else
                receiver->addCandidate(message);
        });
        session.setOnConnected([this] { ++connectedCalls; });
        session.setOnFailure([this](const QString& text) { failures.append(text); });
    }

    // A fresh client that answers every offer and passes its candidates on.
    void attachReceiver()
    {
        receiver = std::make_unique<VideoReceiver>();
        QObject::connect(receiver.get(), &VideoReceiver::answerReady, &session, [this](const SessionMessage& answer) {
            answers.append(answer);
            session.handleSignal(answer);
        });
        QObject::connect(receiver.get(), &VideoReceiver::candidateReady, &session, [this](const SessionMessage& candidate) {
            if (SignallingRules::acceptCandidateMessage(candidate, true))
                ++receiverCandidates;
            session.handleSignal(candidate);
        });
    }

    qsizetype peers() const { return session.findChildren<WebRtcPeer*>().size(); }

    // Candidates of the receiver that the session takes.
    int receiverCandidates = 0;

    QList<SessionMessage> sentOfKind(const QString& kind) const
    {
        QList<SessionMessage> found;
        for (const SessionMessage& message : sent) {
            if (message.kind == kind)
                found.append(message);
        }
        return found;
    }

    void submitFrames(Nv12BufferPool& pool, int count)
    {
        for (int i = 0; i < count; ++i) {
            if (std::shared_ptr<Nv12Buffer> buffer = pool.acquire()) {
                SyntheticVideo::fill(*buffer, quint32(i));
                session.submitFrame({buffer, ScreenPreview::monotonicNanoseconds()});
            }
            QTest::qWait(16);
        }
    }

    MediaSession session;
    std::unique_ptr<VideoReceiver> receiver;
    QList<SessionMessage> sent;
    QList<SessionMessage> answers;
    QStringList failures;
    int connectedCalls = 0;
};

} // namespace

class tst_MediaSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void videoReachesTheClientAndRestartsCleanly();
    void offerNamesOnlyTheSendOnlyH264Track();
    void invalidDescriptionsEndTheCycle_data();
    void invalidDescriptionsEndTheCycle();
    void secondAnswerEndsTheCycle_data();
    void secondAnswerEndsTheCycle();
    void sixtyFifthEarlyCandidateEndsTheCycle();
    void candidatesAfterTheAnswerAreCountedToo();
    void timeOutEndsOnlyItsOwnCycle();
    void vanishedClientInterruptsTheVideo();
    void endedCyclesLeaveNothingBehind();
    void probesRaiseTheRateOnAClearPathAtOnce();
    void peerMadeAheadSendsItsOfferAtTheStart();
    void latestFrameFromTheNegotiationIsTheFirstPicture();
    void aStillScreenRepeatsItsPictureWithoutKeyFrames();
    void starvedStreamGetsSmallerAndKeepsComing();
};

void tst_MediaSession::videoReachesTheClientAndRestartsCleanly()
{
    Harness harness;
    Nv12BufferPool pool(320, 240, 4);

    // A frame before any cycle is dropped and not counted.
    harness.submitFrames(pool, 1);
    QCOMPARE(harness.session.framesSubmitted(), 0);

    // The first cycle's offer completion must find its cycle gone.
    harness.session.start(kLoopback);
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QCOMPARE(harness.peers(), 1);
    QCOMPARE(harness.session.status(), kNegotiating);
    QVERIFY(harness.session.loopback());

    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
    QCOMPARE(harness.connectedCalls, 1);
    QVERIFY(harness.session.connected());
    QVERIFY(harness.session.connectionMilliseconds().has_value());
    QCOMPARE(harness.sentOfKind(QStringLiteral("offer")).size(), 1);
    QCOMPARE(harness.peers(), 1);
    // Only loopback host candidates leave the host in loopback mode.
    const QList<SessionMessage> candidates = harness.sentOfKind(QStringLiteral("ice"));
    QVERIFY(!candidates.isEmpty());
    // Each names its media line by index and by the offer's media identifier.
    const QStringList mids = SignallingRules::mediaIdentifiers(*harness.sentOfKind(QStringLiteral("offer")).first().text);
    for (const SessionMessage& candidate : candidates) {
        QVERIFY2(candidate.text->contains(u" 127.0.0.1 "), qPrintable(*candidate.text));
        QCOMPARE(candidate.version, 1);
        QVERIFY(candidate.index && *candidate.index < mids.size());
        QVERIFY(!mids.at(*candidate.index).isEmpty());
        QCOMPARE(candidate.mid, std::optional(mids.at(*candidate.index)));
    }

    harness.submitFrames(pool, 90);
    QVERIFY2(harness.session.framesSubmitted() > 0, qPrintable(harness.failures.join(u'|')));
    QTRY_VERIFY_WITH_TIMEOUT(harness.receiver->framesDecoded() > 10, kConnectMilliseconds);
    QCOMPARE(harness.receiver->decodedWidth(), 320);
    QCOMPARE(harness.receiver->decodedHeight(), 240);
    QCOMPARE(harness.connectedCalls, 1);
    // Frames beyond 60 per second never reach the encoder and are not counted as handed on.
    {
        Nv12BufferPool burstPool(320, 240, 1);
        const std::shared_ptr<Nv12Buffer> buffer = burstPool.acquire();
        SyntheticVideo::fill(*buffer, 0);
        const qint64 before = harness.session.framesSubmitted();
        const qint64 sameMoment = ScreenPreview::monotonicNanoseconds();
        for (int i = 0; i < 10; ++i)
            harness.session.submitFrame({buffer, sameMoment});
        QVERIFY(harness.session.framesSubmitted() - before < 10);
    }

    // Statistics come from the running encoder.
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.videoWidth(), 320, 10'000);
    QCOMPARE(harness.session.videoHeight(), 240);
    QVERIFY(harness.session.encodedFramesPerSecond() > 0);
    // The client's receiver reports make a round-trip time.
    QTRY_VERIFY_WITH_TIMEOUT(harness.session.roundTripMilliseconds().has_value(), 20'000);

    harness.session.stop();
    QCOMPARE(harness.peers(), 0);
    QCOMPARE(harness.session.status(), kStopped);
    QVERIFY(!harness.session.connected());
    QCOMPARE(harness.session.framesSubmitted(), 0);
    QCOMPARE(harness.session.videoWidth(), 0);
    QVERIFY(!harness.session.connectionMilliseconds().has_value());
    QVERIFY(!harness.session.roundTripMilliseconds().has_value());
    // The pipeline let go of every wrapped buffer.
    std::vector<std::shared_ptr<Nv12Buffer>> returned;
    for (int i = 0; i < 4; ++i)
        returned.push_back(pool.acquire());
    QVERIFY(std::all_of(returned.begin(), returned.end(), [](const auto& buffer) { return buffer != nullptr; }));
    returned.clear();

    // A second cycle with a new client works the same way.
    harness.sent.clear();
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
    QCOMPARE(harness.connectedCalls, 2);
    QCOMPARE(harness.peers(), 1);
    harness.submitFrames(pool, 30);
    QTRY_VERIFY_WITH_TIMEOUT(harness.receiver->framesDecoded() > 5, kConnectMilliseconds);
    QVERIFY(harness.failures.isEmpty());
}

void tst_MediaSession::offerNamesOnlyTheSendOnlyH264Track()
{
    Harness harness;
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.sentOfKind(QStringLiteral("offer")).size(), 1, kConnectMilliseconds);
    const QString offer = *harness.sentOfKind(QStringLiteral("offer")).first().text;
    QVERIFY2(offer.contains(u"a=msid:tessal-display display\r\n"), qPrintable(offer));
    QVERIFY(offer.contains(u"a=sendonly\r\n"));
    QVERIFY(offer.contains(u"H264/90000"));
    QVERIFY(offer.contains(u"packetization-mode=1"));
    QVERIFY(offer.contains(u"profile-level-id=42e01f"));
    // Lost packets are asked for again instead of waiting for a key frame.
    QVERIFY(offer.contains(u" rtx/90000\r\n"));
    // The receiver is asked to report every packet's arrival, for the rate controller.
    QVERIFY(offer.contains(u"a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"));
    QVERIFY(offer.contains(u"a=group:BUNDLE"));
    QVERIFY(offer.contains(SignallingRules::kFingerprintAttribute));
    QCOMPARE(offer.count(u"m="), 1);
    QVERIFY(offer.startsWith(u"v=0\r\n") && offer.endsWith(u"\r\n"));
}

void tst_MediaSession::invalidDescriptionsEndTheCycle_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("failure");

    const QString fingerprint = QStringLiteral("a=fingerprint:sha-256 AB:CD\r\n");
    const QString video = QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n") + fingerprint;
    QTest::newRow("offer from the client") << "offer" << video << kInvalid;
    QTest::newRow("answer without fingerprint") << "answer" << QStringLiteral("v=0\r\nm=video 9 UDP 96\r\n")
                                                << kInvalid;
    QString huge = video;
    huge.append(QString(120'000 - huge.toUtf8().size(), u'x'));
    QTest::newRow("answer of 120,000 bytes") << "answer" << huge << kInvalid;
    QTest::newRow("answer rejecting the video line")
        << "answer" << QStringLiteral("v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\n") + fingerprint
        << QStringLiteral("The client refused the video stream");
}

void tst_MediaSession::invalidDescriptionsEndTheCycle()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QString, failure);

    Harness harness;
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.sentOfKind(QStringLiteral("offer")).size(), 1, kConnectMilliseconds);
    harness.session.handleSignal(description(kind, text));
    QCOMPARE(harness.failures, QStringList{failure});
    QCOMPARE(harness.session.status(), failure);
    QCOMPARE(harness.peers(), 0);
    // Without a peer, further messages are ignored.
    harness.session.handleSignal(description(kind, text));
    QCOMPARE(harness.failures.size(), 1);
}

void tst_MediaSession::secondAnswerEndsTheCycle_data()
{
    QTest::addColumn<bool>("whileApplying");
    QTest::newRow("while the first is applied") << true;
    QTest::newRow("once connected") << false;
}

void tst_MediaSession::secondAnswerEndsTheCycle()
{
    QFETCH(bool, whileApplying);

    Harness harness;
    harness.attachReceiver();
    if (whileApplying) {
        QObject::connect(harness.receiver.get(), &VideoReceiver::answerReady, &harness.session,
                         [&harness](const SessionMessage& answer) { harness.session.handleSignal(answer); });
    }
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.answers.size(), 1, kConnectMilliseconds);
    if (!whileApplying) {
        QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
        harness.session.handleSignal(harness.answers.first());
    }
    QCOMPARE(harness.failures, QStringList{kInvalid});
    QCOMPARE(harness.peers(), 0);
}

void tst_MediaSession::sixtyFifthEarlyCandidateEndsTheCycle()
{
    Harness harness;
    harness.session.start(kLoopback);
    for (int i = 0; i < SignallingRules::kMaximumCandidates; ++i)
        harness.session.handleSignal(loopbackCandidate(40'000 + i));
    // Refused candidates are dropped silently and are not held.
    SessionMessage lan = loopbackCandidate(40'100);
    lan.text->replace(QStringLiteral("127.0.0.1"), QStringLiteral("192.168.1.5"));
    harness.session.handleSignal(lan);
    QVERIFY(harness.failures.isEmpty());
    QCOMPARE(harness.session.status(), kNegotiating);

    harness.session.handleSignal(loopbackCandidate(40'200));
    QCOMPARE(harness.failures, QStringList{kTooManyCandidates});
    QCOMPARE(harness.session.status(), kTooManyCandidates);
    QCOMPARE(harness.peers(), 0);
}

// A device that answers and then sends candidate after candidate would have
// the library check a pair for each: the cycle ends at the same count.
void tst_MediaSession::candidatesAfterTheAnswerAreCountedToo()
{
    Harness harness;
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
    QVERIFY(harness.receiverCandidates > 0);
    int port = 41'000;
    while (harness.receiverCandidates < SignallingRules::kMaximumCandidates) {
        harness.session.handleSignal(loopbackCandidate(port++));
        ++harness.receiverCandidates;
    }
    QVERIFY(harness.failures.isEmpty());
    QCOMPARE(harness.session.status(), kConnected);

    harness.session.handleSignal(loopbackCandidate(port));
    QCOMPARE(harness.failures, QStringList{kTooManyCandidates});
    QCOMPARE(harness.session.status(), kTooManyCandidates);
    QCOMPARE(harness.peers(), 0);
}

void tst_MediaSession::timeOutEndsOnlyItsOwnCycle()
{
    Harness harness(1500ms);
    // A stopped cycle's time-out changes nothing.
    harness.session.start(kLoopback);
    harness.session.stop();
    QTest::qWait(2000);
    QVERIFY(harness.failures.isEmpty());
    QCOMPARE(harness.session.status(), kStopped);

    // Nor does the first time-out of a restarted cycle.
    harness.session.start(kLoopback);
    QTest::qWait(1000);
    harness.session.start(kLoopback);
    QTest::qWait(800);
    QVERIFY(harness.failures.isEmpty());
    QCOMPARE(harness.session.status(), kNegotiating);

    QTRY_COMPARE_WITH_TIMEOUT(harness.failures, QStringList{kTimedOut}, 10'000);
    QCOMPARE(harness.session.status(), kTimedOut);
    QCOMPARE(harness.peers(), 0);
}

void tst_MediaSession::vanishedClientInterruptsTheVideo()
{
    Harness harness;
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
    harness.receiver->vanish();
    // The connectivity checks give up after about 47 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kInterrupted, 120'000);
    QCOMPARE(harness.failures, QStringList{kInterrupted});
    QCOMPARE(harness.peers(), 0);
}

QTEST_GUILESS_MAIN(tst_MediaSession)
// Every cycle's pipeline goes with it: its ICE thread, its sockets and the
// rest. A host serves session after session for months.
void tst_MediaSession::endedCyclesLeaveNothingBehind()
{
    Harness harness;
    const auto runCycle = [&] {
        harness.sent.clear();
        harness.session.start(kLoopback);
        QTRY_VERIFY_WITH_TIMEOUT(!harness.sentOfKind(QStringLiteral("ice")).isEmpty(), kConnectMilliseconds);
        QVERIFY(peerThreads() > 0);
        harness.session.stop();
    };
    // The first peer of a process also starts what all of them share.
    runCycle();
    QTest::qWait(500);
    const qsizetype descriptorsBefore = openDescriptors();
    const qsizetype threadsBefore = peerThreads();
    for (int cycle = 0; cycle < 5; ++cycle)
        runCycle();
    QTRY_COMPARE_WITH_TIMEOUT(peerThreads(), threadsBefore, 5'000);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), descriptorsBefore, 5'000);
}

// A picture of fresh noise every frame needs far more than the start rate:
// the probes right after the video connects find a clear path and raise the
// rate at once, and the statistics then no longer say the path limits it.
void tst_MediaSession::probesRaiseTheRateOnAClearPathAtOnce()
{
    Harness harness;
    QStringList limitations;
    connect(&harness.session, &MediaSession::qualityLimitationChanged, this, [&] {
        limitations.append(harness.session.qualityLimitation().value_or(QString()));
    });
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);

    Nv12BufferPool pool(640, 360, 4);
    QRandomGenerator noise(7);
    // Bits per second the receiver got over the next `seconds`.
    const auto receivedRate = [&](int seconds) {
        const qint64 bytesBefore = harness.receiver->receivedBytes();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < seconds * 1000) {
            if (std::shared_ptr<Nv12Buffer> buffer = pool.acquire()) {
                noise.fillRange(reinterpret_cast<quint32*>(buffer->yPlane()),
                                qsizetype(buffer->yStride()) * buffer->height() / 4);
                harness.session.submitFrame({buffer, ScreenPreview::monotonicNanoseconds()});
            }
            QTest::qWait(16);
        }
        return double(harness.receiver->receivedBytes() - bytesBefore) * 8 / double(clock.elapsed()) * 1000;
    };
    const double first = receivedRate(2);
    // Growing from the start by a quarter a second, the first two seconds
    // would carry less than 3 Mbit/s; probed, 12 to 19 here (5.4 with both
    // cores busy elsewhere).
    QVERIFY2(first > 1.6 * double(RateController::kStartBitsPerSecond), qPrintable(QString::number(first)));
    receivedRate(2);
    // The path carried the ceiling: the picture or the machine limits now.
    QVERIFY2(harness.session.qualityLimitation() != QStringLiteral("bandwidth"), qPrintable(limitations.join(u',')));
    QVERIFY(harness.failures.isEmpty());
    harness.session.stop();
    QCOMPARE(harness.session.qualityLimitation(), std::nullopt);
}

#include "tst_MediaSession.moc"

// A peer made while the host waits: the cycle that starts on its address
// sends the offer at once, with the candidates gathered meanwhile behind it,
// and the video reaches the client; the next cycle makes its own.
void tst_MediaSession::peerMadeAheadSendsItsOfferAtTheStart()
{
    Harness harness;
    Nv12BufferPool pool(320, 240, 4);
    harness.session.prepare(kLoopback);
    QTRY_VERIFY_WITH_TIMEOUT(harness.session.prepared(), kConnectMilliseconds);
    QCOMPARE(harness.peers(), 1);
    QCOMPARE(harness.session.status(), QStringLiteral("Video stopped"));
    // Its offer and candidates wait for the cycle.
    QTest::qWait(200);
    QVERIFY(harness.sent.isEmpty());

    harness.attachReceiver();
    harness.session.start(kLoopback);
    QCOMPARE(harness.peers(), 1);
    QCOMPARE(harness.sentOfKind(QStringLiteral("offer")).size(), 1);
    QCOMPARE(harness.sent.first().kind, QStringLiteral("offer"));
    QVERIFY(!harness.sentOfKind(QStringLiteral("ice")).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
    harness.submitFrames(pool, 30);
    QTRY_VERIFY_WITH_TIMEOUT(harness.receiver->framesDecoded() > 5, kConnectMilliseconds);

    // Taken once: the next cycle makes a peer of its own.
    harness.session.stop();
    harness.sent.clear();
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QCOMPARE(harness.peers(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);

    // One made for another address is not taken, and a discarded one is gone.
    harness.session.stop();
    harness.session.prepare(QHostAddress(QStringLiteral("127.0.0.2")));
    QTRY_COMPARE_WITH_TIMEOUT(harness.peers(), 1, kConnectMilliseconds);
    harness.session.discardPrepared();
    QCOMPARE(harness.peers(), 0);
}

// The capture runs while the video connects: its latest picture goes out the
// moment the video connects, without waiting for another capture.
void tst_MediaSession::latestFrameFromTheNegotiationIsTheFirstPicture()
{
    Harness harness;
    Nv12BufferPool pool(320, 240, 4);
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QVERIFY(!harness.session.connected());
    for (quint32 i = 0; i < 2; ++i) {
        const std::shared_ptr<Nv12Buffer> buffer = pool.acquire();
        SyntheticVideo::fill(*buffer, i);
        harness.session.submitFrame({buffer, ScreenPreview::monotonicNanoseconds()});
    }
    QVERIFY(!harness.session.connected());
    QCOMPARE(harness.session.framesSubmitted(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
    // Only the later one is sent.
    QCOMPARE(harness.session.framesSubmitted(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(harness.receiver->framesDecoded(), 1, kConnectMilliseconds);
    QCOMPARE(harness.receiver->decodedWidth(), 320);

    // A new cycle starts with nothing held.
    harness.session.stop();
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
    QCOMPARE(harness.session.framesSubmitted(), 0);
    // Every wrapped buffer came back: none is held past its cycle.
    harness.session.stop();
    std::vector<std::shared_ptr<Nv12Buffer>> returned;
    for (int i = 0; i < 4; ++i)
        returned.push_back(pool.acquire());
    QVERIFY(std::all_of(returned.begin(), returned.end(), [](const auto& buffer) { return buffer != nullptr; }));
}

// A still screen submits nothing after its picture: the last one goes out
// again, an unchanged picture and no key frame, before a receiver would take
// the stream for broken; it is not counted as a new one.
void tst_MediaSession::aStillScreenRepeatsItsPictureWithoutKeyFrames()
{
    Harness harness;
    Nv12BufferPool pool(320, 240, 4);
    harness.attachReceiver();
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);
    const std::shared_ptr<Nv12Buffer> buffer = pool.acquire();
    SyntheticVideo::fill(*buffer, 3);
    harness.session.submitFrame({buffer, ScreenPreview::monotonicNanoseconds()});
    QTRY_COMPARE_WITH_TIMEOUT(harness.receiver->framesDecoded(), 1, kConnectMilliseconds);
    const qint64 keyFrames = harness.receiver->keyFramesReceived();
    // Two repeats within the time a browser waits for three of them.
    QTRY_VERIFY_WITH_TIMEOUT(harness.receiver->framesDecoded() >= 3,
                             int(3 * MediaSession::kStillRepeatInterval.count()) + 2000);
    QCOMPARE(harness.receiver->keyFramesReceived(), keyFrames);
    QCOMPARE(harness.session.framesSubmitted(), 1);
    harness.session.stop();
}

// A busy machine starves the capture and the encoder alike: a screen that
// changes all the time reaches the encoder a few times a second, each picture
// taking far longer than an interval. The stream must get smaller rather than
// wait for a window with more pictures, which never comes.
void tst_MediaSession::starvedStreamGetsSmallerAndKeepsComing()
{
    // About 300 ms a picture at 1920x1080, four pictures a second.
    constexpr auto kHeldBack = std::chrono::microseconds(150'000);
    constexpr int kPicturesMilliseconds = 250;
    constexpr int kMostPictures = 160;
    Harness harness;
    Nv12BufferPool pool(1920, 1080, 4);
    harness.attachReceiver();
    harness.session.setEncoderHoldBack(kHeldBack);
    harness.session.start(kLoopback);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.status(), kConnected, kConnectMilliseconds);

    quint32 picture = 0;
    const auto offerOne = [&] {
        if (std::shared_ptr<Nv12Buffer> buffer = pool.acquire()) {
            SyntheticVideo::fill(*buffer, picture++);
            harness.session.submitFrame({buffer, ScreenPreview::monotonicNanoseconds()});
        }
        QTest::qWait(kPicturesMilliseconds);
    };
    while (harness.receiver->decodedWidth() != 1280 && picture < kMostPictures)
        offerOne();
    QCOMPARE(harness.receiver->decodedWidth(), 1280);
    QCOMPARE(harness.receiver->decodedHeight(), 720);
    QTRY_COMPARE_WITH_TIMEOUT(harness.session.qualityLimitation(), std::optional<QString>(QStringLiteral("cpu")),
                              kConnectMilliseconds);
    // And the smaller pictures keep coming, whole.
    const qint64 decoded = harness.receiver->framesDecoded();
    for (int i = 0; i < 8; ++i)
        offerOne();
    QTRY_VERIFY_WITH_TIMEOUT(harness.receiver->framesDecoded() > decoded + 2, kConnectMilliseconds);
    QCOMPARE(harness.receiver->decodedWidth(), 1280);
    QVERIFY(harness.failures.isEmpty());
}
