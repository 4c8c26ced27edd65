#include "media/MediaSession.h"

#include "common/ObservableProperty.h"
#include "media/ScreenPreview.h"
#include "media/SignallingRules.h"

#include <QPointer>

#include <algorithm>

namespace {

const QString kStopped = QStringLiteral("Video stopped");
const QString kNegotiating = QStringLiteral("Negotiating encrypted video…");
const QString kConnected = QStringLiteral("Encrypted video connected");
const QString kCouldNotCreate = QStringLiteral("Could not create video connection");
const QString kTimedOut = QStringLiteral("Video connection timed out. Check Tailscale reachability.");
const QString kInterrupted = QStringLiteral("Video connection interrupted");
const QString kInvalidNegotiation = QStringLiteral("Invalid video negotiation");
const QString kTooManyCandidates = QStringLiteral("Too many video candidates");
const QString kVideoRefused = QStringLiteral("The client refused the video stream");

// Rates never divide by less than a millisecond.
constexpr double kMinimumStatisticsSeconds = 0.001;
// Fewer than this share of the frames handed to the encoder coming out of it
// means it cannot keep up; judged over at least this many frames.
constexpr double kKeepingUpShare = 0.9;
constexpr qint64 kFramesToJudge = 10;

// The encoder is judged before the network, so "cpu" wins when both hold the picture back. With 20
// frames pushed, 17 encoded is below the limit of 18 and gives "cpu", while 18 does not. Below ten
// pushed frames the share is not looked at, as one or two frames still inside the encoder would
// weigh too much.
QString qualityLimitationFor(qint64 pushed, qint64 encoded, const PeerStatistics& statistics)
{
    if (statistics.reducedForEncoder
        || (pushed >= kFramesToJudge && double(encoded) < kKeepingUpShare * double(pushed)))
        return QStringLiteral("cpu");
    return statistics.bandwidthLimited ? QStringLiteral("bandwidth") : QStringLiteral("none");
}

// Equality with exactly these two addresses: another one from the IPv4 loopback block counts as an
// ordinary address.
bool isLoopbackAddress(const QHostAddress& address)
{
    return address == QHostAddress(QHostAddress::LocalHost) || address == QHostAddress(QHostAddress::LocalHostIPv6);
}

} // namespace

MediaSession::MediaSession(std::chrono::milliseconds connectionTimeout, QObject* parent)
    : QObject(parent), m_connectionTimeout(connectionTimeout), m_status(kStopped)
{
    WebRtcPeer::prepare();
    m_statisticsTimer.setInterval(kStatisticsInterval);
    connect(&m_statisticsTimer, &QTimer::timeout, this, &MediaSession::pollStatistics);
    m_stillRepeat.setSingleShot(true);
    m_stillRepeat.setInterval(kStillRepeatInterval);
    connect(&m_stillRepeat, &QTimer::timeout, this, &MediaSession::repeatLastFrame);
}

MediaSession::~MediaSession()
{
    // The peers go before the callbacks they could still reach.
    m_peer.reset();
    m_prepared.reset();
}

// The token is compared when the completion runs, not when it is wrapped. That lets handlers made
// for a waiting peer go on working after start() has moved its token into m_token. The QPointer
// covers a completion that outlives the session, and is tested first because the other checks read
// members.
template <typename Function>
auto MediaSession::forToken(const QUuid& token, Function function)
{
    return [session = QPointer<MediaSession>(this), token, function](auto&&... arguments) {
        if (session && (session->m_token == token || session->isPrepared(token)))
            function(std::forward<decltype(arguments)>(arguments)...);
    };
}

// Binds to the token of this moment, so within start() it may be used only after the choice of
// peer has settled m_token.
template <typename Function>
auto MediaSession::forThisCycle(Function function)
{
    return forToken(m_token, std::move(function));
}

Result<std::unique_ptr<WebRtcPeer>> MediaSession::makePeer(const QHostAddress& address, const QUuid& token)
{
    Result<std::unique_ptr<WebRtcPeer>> peer = WebRtcPeer::create(address, peerHandlers(token), m_rateControl);
    // The peer has two owners, the unique_ptr and its Qt parent. This works because members are
    // destroyed before the QObject base deletes its children, and a deleted child takes itself off
    // its parent's list.
    if (peer)
        peer.value()->setParent(this);
    return peer;
}

void MediaSession::prepare(const QHostAddress& listeningAddress)
{
    // A peer already waiting for this address is kept, along with the offer and candidates it has
    // gathered.
    if (m_prepared && m_prepared->address == listeningAddress)
        return;
    discardPrepared();
    // Copied now because start() and stop() replace m_token; the difference tells the callback
    // that something happened in between.
    const QUuid token = m_token;
    WebRtcPeer::whenPrepared(this, [session = QPointer<MediaSession>(this), token, listeningAddress] {
        // Only while nothing else happened meanwhile: no cycle started, none prepared.
        if (session && session->m_token == token && !session->m_peer && !session->m_prepared)
            session->makePrepared(listeningAddress);
    });
}

void MediaSession::makePrepared(const QHostAddress& address)
{
    // Its own token: the cycle that takes the peer makes it its own.
    m_prepared = Prepared{QUuid::createUuid(), address, nullptr, std::nullopt, {}};
    Result<std::unique_ptr<WebRtcPeer>> peer = makePeer(address, m_prepared->token);
    // Failing here stays silent: no cycle is running that could fail, and start() makes its own
    // peer when none is waiting.
    if (!peer) {
        m_prepared.reset();
        return;
    }
    m_prepared->peer = std::move(peer).value();
}

// With the entry gone its token matches nothing, so completions still under way for that peer do
// nothing. The running cycle is not touched.
void MediaSession::discardPrepared()
{
    m_prepared.reset();
}

void MediaSession::start(const QHostAddress& listeningAddress)
{
    // Leaves a fresh token and empty lists for the new cycle, but does not touch m_prepared, which
    // is needed below.
    stop();
    m_loopback = isLoopbackAddress(listeningAddress);
    m_startedAt = QDateTime::currentDateTimeUtc();

    // Emptying m_prepared makes isPrepared() false for its token. From here on the handlers of
    // that peer act for the cycle instead of storing what they get.
    std::optional<Prepared> prepared = std::exchange(m_prepared, std::nullopt);
    if (prepared && prepared->address == listeningAddress && prepared->peer) {
        // The cycle takes the peer made ahead, with its offer and candidates
        // if they are there yet; what comes later arrives as for a new peer.
        m_token = prepared->token;
        m_peer = std::move(prepared->peer);
        // These go out from sendOffer(), after the offer, like candidates a new peer gathers
        // early.
        m_heldCandidates = std::move(prepared->candidates);
    } else {
        Result<std::unique_ptr<WebRtcPeer>> peer = makePeer(listeningAddress, m_token);
        if (!peer) {
            fail(kCouldNotCreate);
            return;
        }
        m_peer = std::move(peer).value();
    }
    // The setting outlasts cycles while the peer does not, so each cycle hands it over again.
    m_peer->setEncoderHoldBack(m_encoderHoldBack);
    setStatus(kNegotiating);
    // Never cancelled: a later cycle's token makes it harmless.
    QTimer::singleShot(m_connectionTimeout, Qt::PreciseTimer, this, forThisCycle([this] { connectionTimedOut(); }));
    // Otherwise the offer follows once the peer reports that it needs negotiating.
    if (prepared && prepared->offer)
        sendOffer(*prepared->offer);
}

// Each handler asks isPrepared() when it runs, so one set of handlers serves the peer both while
// it waits and after a cycle has taken it.
WebRtcPeer::Handlers MediaSession::peerHandlers(const QUuid& token)
{
    // A peer made ahead only gathers its offer and candidates until a cycle
    // takes it (and its token).
    WebRtcPeer::Handlers handlers;
    handlers.negotiationNeeded = forToken(token, [this, token] { createOffer(token); });
    handlers.localCandidate = forToken(token, [this, token](int index, const QString& candidate) {
        if (isPrepared(token))
            m_prepared->candidates.append({index, candidate});
        else
            sendLocalCandidate(index, candidate);
    });
    handlers.connectionState = forToken(token, [this, token](WebRtcPeer::ConnectionState state) {
        if (!isPrepared(token))
            connectionStateChanged(state);
    });
    // An error in a waiting peer costs only that peer; status and the failure callback belong to
    // the running cycle.
    handlers.pipelineError = forToken(token, [this, token](const QString& description) {
        if (isPrepared(token))
            discardPrepared();
        else
            fail(description);
    });
    // The callback is called through a copy, so it may replace itself while it runs.
    handlers.keyFrameRequested = forToken(token, [this, token] {
        if (const auto request = m_onKeyFrameRequest; request && !isPrepared(token))
            request();
    });
    return handlers;
}

void MediaSession::stop()
{
    m_token = QUuid::createUuid();
    m_statisticsTimer.stop();
    m_stillRepeat.stop();
    m_lastFrame.reset();
    setConnectionMilliseconds(std::nullopt);
    setRoundTripMilliseconds(std::nullopt);
    setEncodedFramesPerSecond(0);
    setVideoSize(0, 0);
    setQualityLimitation(std::nullopt);
    m_peer.reset();
    setConnected(false);
    m_descriptionReceived = false;
    m_remoteDescriptionSet = false;
    m_pendingCandidates.clear();
    m_heldCandidates.clear();
    m_heldFrame.reset();
    m_offerSent = false;
    m_candidatesTaken = 0;
    m_localMediaIdentifiers.clear();
    setFramesSubmitted(0);
    setStatus(kStopped);
}

// The callback comes after the reset and the status, so it finds a finished cycle and the text
// already in place.
void MediaSession::fail(const QString& text)
{
    stop();
    setStatus(text);
    if (m_onFailure)
        m_onFailure(text);
}

void MediaSession::createOffer(const QUuid& token)
{
    WebRtcPeer* peer = isPrepared(token) ? m_prepared->peer.get() : m_peer.get();
    if (!peer)
        return;
    // Whether the peer is still waiting is asked again on completion, since start() may have taken
    // it while the offer was being made. The offer is then sent at once instead of stored.
    peer->createOffer(forToken(token, [this, token](const Result<QString>& offer) {
        if (isPrepared(token)) {
            if (offer)
                m_prepared->offer = offer.value();
            else
                discardPrepared();
            return;
        }
        if (!offer) {
            fail(offer.error().description());
            return;
        }
        sendOffer(offer.value());
    }));
}

void MediaSession::sendOffer(const QString& offer)
{
    // Without a sender m_offerSent stays false, and local candidates go on being held.
    if (!m_sendSignal)
        return;
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("offer"));
    message.text = SignallingRules::sanitizeDescription(offer, m_loopback);
    // Read from the sanitized text, so the identifiers are those of the offer the client gets.
    m_localMediaIdentifiers = SignallingRules::mediaIdentifiers(*message.text);
    m_sendSignal(message);
    // Must be true before the loop below, or sendLocalCandidate() would put each candidate back
    // into the held list.
    m_offerSent = true;
    // Candidates gathered before the offer left follow it.
    for (const PendingCandidate& candidate : std::exchange(m_heldCandidates, {}))
        sendLocalCandidate(candidate.index, candidate.text);
}

void MediaSession::handleSignal(const SessionMessage& message)
{
    if (!m_peer)
        return;
    if (message.kind == u"offer" || message.kind == u"answer") {
        // One description per cycle, counted from its arrival: a second one
        // must not reach the library while the first is still being applied.
        if (!SignallingRules::acceptDescription(message, true, m_descriptionReceived)) {
            fail(kInvalidNegotiation);
            return;
        }
        const QString answer = SignallingRules::sanitizeDescription(*message.text, m_loopback);
        // Renegotiation never happens, so an answer without video ends the cycle.
        if (!SignallingRules::answerReceivesVideo(answer)) {
            fail(kVideoRefused);
            return;
        }
        // Marks the arrival, while m_remoteDescriptionSet marks that the answer was applied.
        // Candidates that come between the two wait in m_pendingCandidates.
        m_descriptionReceived = true;
        applyAnswer(answer);
    } else if (message.kind == u"ice") {
        // An unacceptable candidate is dropped without ending the cycle and does not count towards
        // the maximum.
        if (!SignallingRules::acceptCandidateMessage(message, m_loopback))
            return;
        // Tested before counting: exactly kMaximumCandidates are taken, and the next acceptable
        // one ends the cycle. Held candidates count too, which bounds the pending list.
        if (m_candidatesTaken >= SignallingRules::kMaximumCandidates) {
            fail(kTooManyCandidates);
            return;
        }
        ++m_candidatesTaken;
        if (m_remoteDescriptionSet)
            m_peer->addRemoteCandidate(*message.index, *message.text);
        else
            m_pendingCandidates.append({*message.index, *message.text});
    }
}

void MediaSession::applyAnswer(const QString& sdp)
{
    m_peer->applyAnswer(sdp, forThisCycle([this](const Result<void>& applied) {
        if (!applied) {
            fail(applied.error().description());
            return;
        }
        // From now on new candidates go straight to the peer; those held so far follow here in the
        // order they came.
        m_remoteDescriptionSet = true;
        for (const PendingCandidate& candidate : std::exchange(m_pendingCandidates, {}))
            m_peer->addRemoteCandidate(candidate.index, candidate.text);
    }));
}

void MediaSession::sendLocalCandidate(int index, const QString& candidate)
{
    // Held unchecked; the check below is made when sendOffer() passes the candidate in again.
    if (!m_offerSent) {
        m_heldCandidates.append({index, candidate});
        return;
    }
    if (!SignallingRules::acceptCandidate(candidate, m_loopback) || !m_sendSignal)
        return;
    // An index without an identifier in the offer yields an empty string, and the message then
    // carries the index alone.
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("ice"));
    message.text = candidate;
    message.index = index;
    // Many stacks match a candidate to its media line by this first.
    if (const QString mid = m_localMediaIdentifiers.value(index); !mid.isEmpty())
        message.mid = mid;
    m_sendSignal(message);
}

void MediaSession::connectionStateChanged(WebRtcPeer::ConnectionState state)
{
    switch (state) {
    // WebRTC may recover from a disconnected state by itself, but here it ends the cycle just as a
    // failed one does.
    case WebRtcPeer::ConnectionState::disconnected:
    case WebRtcPeer::ConnectionState::failed:
        fail(kInterrupted);
        break;
    case WebRtcPeer::ConnectionState::connected:
        // A repeated report must not restart the statistics or call the connected callback twice
        // in a cycle.
        if (m_connected)
            return;
        setConnected(true);
        setStatus(kConnected);
        setConnectionMilliseconds(m_startedAt.msecsTo(QDateTime::currentDateTimeUtc()));
        // The new peer counts from zero, so the first poll covers the time since this moment.
        m_previousEncodedFrames = 0;
        m_previousPushedFrames = 0;
        m_previousStatisticsTime = std::chrono::steady_clock::now();
        m_statisticsTimer.start();
        // Needs m_connected set above, otherwise submitFrame() would only hold the frame again.
        if (std::optional<CapturedVideoFrame> held = std::exchange(m_heldFrame, std::nullopt))
            submitFrame(*held);
        if (m_onConnected)
            m_onConnected();
        break;
    case WebRtcPeer::ConnectionState::fresh:
    case WebRtcPeer::ConnectionState::connecting:
    case WebRtcPeer::ConnectionState::closed:
        break;
    }
}

// Kept for later cycles and passed to a running peer at once. A peer made ahead gets it when
// start() takes it.
void MediaSession::setEncoderHoldBack(std::chrono::microseconds perMegapixel)
{
    m_encoderHoldBack = perMegapixel;
    if (m_peer)
        m_peer->setEncoderHoldBack(perMegapixel);
}

void MediaSession::connectionTimedOut()
{
    if (!m_connected)
        fail(kTimedOut);
}

void MediaSession::submitFrame(const CapturedVideoFrame& frame)
{
    if (!m_peer || !frame.buffer)
        return;
    if (!m_connected) {
        m_heldFrame = frame;
        return;
    }
    if (m_peer->pushFrame(frame)) {
        setFramesSubmitted(m_framesSubmitted + 1);
        m_lastFrame = frame;
        m_stillRepeat.start();
    }
}

// The same picture, stamped now; not counted as a new one.
void MediaSession::repeatLastFrame()
{
    if (!m_peer || !m_connected || !m_lastFrame)
        return;
    m_peer->pushFrame({m_lastFrame->buffer, ScreenPreview::monotonicNanoseconds()});
    m_stillRepeat.start();
}

void MediaSession::pollStatistics()
{
    if (!m_peer)
        return;
    // The answer comes later; bound to the cycle, it cannot write old figures over the values
    // stop() has reset.
    m_peer->requestStatistics(forThisCycle([this](const PeerStatistics& statistics) { applyStatistics(statistics); }));
}

void MediaSession::applyStatistics(const PeerStatistics& statistics)
{
    const auto now = std::chrono::steady_clock::now();
    // Uses the time that really passed, as answers do not arrive exactly at the timer's interval:
    // 120 more encoded frames over 2 seconds give 60 per second.
    const double seconds = std::max(std::chrono::duration<double>(now - m_previousStatisticsTime).count(),
                                    kMinimumStatisticsSeconds);
    // A counter that went backwards counts as no frames, not as a negative rate.
    const qint64 encoded = std::max<qint64>(statistics.encodedFrames - m_previousEncodedFrames, 0);
    setEncodedFramesPerSecond(double(encoded) / seconds);
    setQualityLimitation(qualityLimitationFor(statistics.pushedFrames - m_previousPushedFrames, encoded, statistics));
    setVideoSize(statistics.width, statistics.height);
    // Seconds become whole milliseconds with the fraction cut off: 0.0425 gives 42.
    setRoundTripMilliseconds(statistics.roundTripSeconds
                                 ? std::optional<qint64>(qint64(*statistics.roundTripSeconds * 1000))
                                 : std::nullopt);
    // The baselines move only after the differences above have been taken from them.
    m_previousEncodedFrames = statistics.encodedFrames;
    m_previousPushedFrames = statistics.pushedFrames;
    m_previousStatisticsTime = now;
}

void MediaSession::setStatus(const QString& status)
{
    assignObservable(this, m_status, status, &MediaSession::statusChanged);
}

void MediaSession::setConnected(bool connected)
{
    assignObservable(this, m_connected, connected, &MediaSession::connectedChanged);
}

void MediaSession::setFramesSubmitted(qint64 count)
{
    assignObservable(this, m_framesSubmitted, count, &MediaSession::framesSubmittedChanged);
}

void MediaSession::setConnectionMilliseconds(std::optional<qint64> milliseconds)
{
    assignObservable(this, m_connectionMilliseconds, milliseconds, &MediaSession::connectionMillisecondsChanged);
}

void MediaSession::setRoundTripMilliseconds(std::optional<qint64> milliseconds)
{
    assignObservable(this, m_roundTripMilliseconds, milliseconds, &MediaSession::roundTripMillisecondsChanged);
}

void MediaSession::setEncodedFramesPerSecond(double rate)
{
    assignObservable(this, m_encodedFramesPerSecond, rate, &MediaSession::encodedFramesPerSecondChanged);
}

// Width and height are assigned one after the other, so code run by the width's signal can still
// see the old height.
void MediaSession::setVideoSize(qint64 width, qint64 height)
{
    assignObservable(this, m_videoWidth, width, &MediaSession::videoWidthChanged);
    assignObservable(this, m_videoHeight, height, &MediaSession::videoHeightChanged);
}

// An absent value means nothing was measured in this cycle yet, unlike "none", which is a measured
// result.
void MediaSession::setQualityLimitation(const std::optional<QString>& limitation)
{
    assignObservable(this, m_qualityLimitation, limitation, &MediaSession::qualityLimitationChanged);
}
