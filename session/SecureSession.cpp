/*
 * Listens for clients, lets one of them become the session and carries its messages until it ends.
 * A connection waits in m_pending while verifyClient() judges its certificate; pendingReady() or
 * pendingMessages() then hands it to attachConnection(), and a hello that passes admission makes
 * it connected. From there readNext(), handleReceived() and handleMessages() form the reading
 * loop, with send() as the way out. Two IDs guard the asynchronous callbacks: stopListening()
 * renews m_listenerID and endSession() renews m_sessionID, so a callback from an earlier listener
 * or session finds its ID outdated and is turned away.
 */
#include "session/SecureSession.h"

#include "common/ObservableProperty.h"
#include "common/TailnetAddress.h"
#include "identity/Fingerprint.h"

#include <QPointer>

#include <cerrno>

namespace {

const QString kListenerReadySuffix = QStringLiteral(" · Listener ready");
const QString kSendLimitExceeded = QStringLiteral("Session send limit exceeded");
const QString kPairingCancelled = QStringLiteral("Pairing cancelled");
const QString kAuthenticationTimedOut = QStringLiteral("Client authentication timed out");
const QString kUnknownDevice = QStringLiteral("Unknown device. Scan a fresh pairing code on this computer.");
const QString kHelloKind = QStringLiteral("hello");
const QString kPairPendingKind = QStringLiteral("pairPending");

// Each read asks for at least one byte and at most one chunk.
constexpr qsizetype kMinimumReadBytes = 1;

} // namespace

SecureSession::SecureSession(SecureStore store, std::shared_ptr<SessionListenerFactory> listenerFactory, Timing timing,
                             QObject* parent)
    : QObject(parent),
      m_timing(timing),
      m_trust(std::move(store)),
      m_listenerFactory(std::move(listenerFactory)),
      m_pending(timing.acceptSpacing)
{
    m_clock.start();
    m_lastReceived = monotonicNow();
    // m_heartbeat is not in this list: it has to fire again and again while a session lives, where
    // the others are started anew for each wait.
    for (QTimer* timer : {&m_listenerRetry, &m_timeout, &m_pairingExpiry})
        timer->setSingleShot(true);
    // Coarse timers may fire up to half a second early on long waits; a hello
    // or an approval in the last moments of its time must still count.
    for (QTimer* timer : {&m_listenerRetry, &m_timeout, &m_pairingExpiry, &m_heartbeat})
        timer->setTimerType(Qt::PreciseTimer);
    connect(&m_trust, &DeviceTrust::identityChanged, this, &SecureSession::identityChanged);
    connect(&m_trust, &DeviceTrust::trustedChanged, this, &SecureSession::trustedChanged);
    connect(&m_trust, &DeviceTrust::deviceAccessChanged, this, &SecureSession::deviceAccessChanged);
    connect(&m_trust, &DeviceTrust::authorizationChanged, this, &SecureSession::invokeAuthorizationChanged);
}

SecureSession::SecureSession(SecureStore store, std::shared_ptr<SessionListenerFactory> listenerFactory, QObject* parent)
    : SecureSession(std::move(store), std::move(listenerFactory), Timing{}, parent)
{
}

SecureSession::~SecureSession()
{
    m_pending.clear();
    if (m_listener)
        m_listener->cancel();
    if (m_connection)
        m_connection->cancel();
}

void SecureSession::startTimer(QTimer& timer, std::chrono::milliseconds wait, QObject* context, std::function<void()> work)
{
    // The old work is disconnected before the new is connected; otherwise each reuse of a timer
    // would add one more function to run at its timeout. This drops all connections of the timer,
    // so nothing else may listen to a timer that is started here.
    timer.stop();
    timer.disconnect();
    QObject::connect(&timer, &QTimer::timeout, context, std::move(work));
    timer.start(wait);
}

// MARK: Listener

void SecureSession::startListening(const QString& address)
{
    // Runs even when nothing is listening: it gives the new listener a fresh m_listenerID and
    // resets what an earlier one left. Trust is loaded before the listener opens because
    // openListener() needs the identity.
    stopListening(QStringLiteral("Stopped"));
    if (auto loaded = loadTrust(); !loaded) {
        stopListening(loaded.error().description());
        return;
    }
    if (!isTailscaleOrLoopbackAddress(address)) {
        stopListening(QStringLiteral("Bind to a local Tailscale IP or 127.0.0.1."));
        return;
    }
    setBoundAddress(address);
    setListening(true);
    setStatus(QStringLiteral("Starting secure listener…"));
    if (auto opened = openListener(address, m_listenerID, 0); !opened)
        stopListening(opened.error().description());
}

// Used for the first try and for each retry. The generation stays the same across retries, so the
// handlers also carry the listener's pointer, which sets a retry's listener apart from the one it
// replaced.
Result<void> SecureSession::openListener(const QString& address, QUuid generation, int attempt)
{
    if (!identity())
        return TessalError{QStringLiteral("Device identity unavailable.")};

    SecureListenerParameters parameters;
    parameters.address = address;
    parameters.port = m_timing.port;
    parameters.identity = *identity();
    const QPointer<SecureSession> self(this);
    parameters.verifyClient = [self, generation](SessionConnection* connection, const QList<QByteArray>& chain) {
        return self && self->verifyClient(generation, connection, chain);
    };

    auto created = m_listenerFactory->createListener(std::move(parameters));
    if (!created)
        return created.error();
    m_listener = std::move(created).value();
    SessionListener* listener = m_listener.get();
    listener->setStateHandler([self, listener, generation, address, attempt](SessionListener::State state, int posixError,
                                                                               const QString& description) {
        if (self)
            self->handleListenerState(listener, generation, address, attempt, state, posixError, description);
    });
    listener->setConnectionHandler([self, listener, generation](std::shared_ptr<SessionConnection> connection) {
        if (self)
            self->handleNewConnection(listener, generation, std::move(connection));
        else
            connection->cancel();
    });
    // Started last: m_listener and both handlers must be in place, since handleListenerState()
    // ignores a listener that is not m_listener.
    listener->start();
    return {};
}

void SecureSession::handleListenerState(SessionListener* listener, QUuid generation, const QString& address, int attempt,
                                        SessionListener::State state, int posixError, const QString& description)
{
    if (generation != m_listenerID || listener != m_listener.get())
        return;

    if (state == SessionListener::State::ready) {
        setListenerReady(true);
        setStatus(QStringLiteral("Listening securely on %1:%2").arg(address).arg(m_timing.port));
        return;
    }

    setListenerReady(false);
    if (posixError == EADDRINUSE && attempt <= kLastRetriedAttempt) {
        m_listener->cancel();
        m_listener.reset();
        setStatus(QStringLiteral("Waiting for the connection port to become available…"));
        // The wait doubles with each attempt: with a first wait of 250 ms, attempts 0, 1 and 2
        // would be followed by 250, 500 and 1000 ms.
        const auto wait = m_timing.firstRetryWait * (1 << attempt);
        startTimer(m_listenerRetry, wait, this, [this, generation, address, attempt] {
            if (generation != m_listenerID || !m_listening)
                return;
            if (auto opened = openListener(address, generation, attempt + 1); !opened)
                stopListening(opened.error().description());
        });
        return;
    }
    if (posixError == EADDRINUSE) {
        stopListening(QStringLiteral("Sharing couldn’t start because its connection port is still in use. Wait a moment, "
                                     "then try Start sharing again."));
        return;
    }
    stopListening(QStringLiteral("Listener failed: ") + description);
}

void SecureSession::stopListening(const QString& reason)
{
    // The ID changes before anything is cancelled, so reports set off by the cancelling no longer
    // match and are ignored. m_listening is cleared before endSession() so that the reason reaches
    // the status without the listener suffix.
    m_listenerID = QUuid::createUuid();
    m_listenerRetry.stop();
    if (const auto listener = std::exchange(m_listener, nullptr))
        listener->cancel();
    m_pending.clear();
    setListening(false);
    setListenerReady(false);
    clearPairingInvitation();
    endSession(reason, true);
}

void SecureSession::clearPairingInvitation()
{
    setPairingInvitation(std::nullopt);
    m_pairingDeadline.reset();
    m_pairingExpiry.stop();
}

void SecureSession::handleNewConnection(SessionListener* listener, QUuid generation,
                                        std::shared_ptr<SessionConnection> connection)
{
    const qint64 now = monotonicNow();
    // mayAccept() has to stand last: it records the attempt, so a connection from an outdated
    // listener must not reach it and use up its source's turn.
    if (generation != m_listenerID || listener != m_listener.get() || !m_pending.mayAccept(connection->peerAddress(), now)) {
        connection->cancel();
        return;
    }
    const QPointer<SecureSession> self(this);
    PendingConnection::Reports reports;
    reports.ready = [self, generation](PendingConnection* pending) {
        if (self && generation == self->m_listenerID)
            self->pendingReady(pending);
    };
    reports.messages = [self, generation](PendingConnection* pending, const QList<SessionMessage>& messages) {
        if (self && generation == self->m_listenerID)
            self->pendingMessages(pending, messages);
    };
    reports.ended = [self, generation](PendingConnection* pending) {
        if (self && generation == self->m_listenerID)
            self->m_pending.drop(pending);
    };
    // Added before it starts, because verifyClient() finds the connection through m_pending and
    // refuses one that is not there. The number of connections is bounded in add(), which may
    // close an older one for it.
    m_pending.add(std::make_unique<PendingConnection>(std::move(connection), now, std::move(reports)))
        ->start(m_timing.handshakeLimit);
}

// Judges the client by the first certificate of its chain alone. A positive answer is preceded by
// judge(), whose standing and fingerprint pendingReady() later acts on. The order of the tests
// matters: an approved device is recognised first, so it comes in as approved even while a pairing
// code is on show.
bool SecureSession::verifyClient(QUuid generation, SessionConnection* connection, const QList<QByteArray>& chain)
{
    if (chain.isEmpty() || chain.first().isEmpty())
        return false;
    const QString clientFingerprint = fingerprint(chain.first());
    if (clientFingerprint.isEmpty() || generation != m_listenerID)
        return false;
    PendingConnection* pending = m_pending.find(connection);
    if (!pending)
        return false;

    if (m_trust.trusted().contains(clientFingerprint)) {
        // While a session lives only its own device may come in, to take it over.
        if (sessionLive() && !mayTakeOver(clientFingerprint))
            return false;
        pending->judge(PendingConnection::Standing::approved, clientFingerprint);
        return true;
    }
    // Strangers and devices to be paired never disturb a live session.
    if (sessionLive())
        return false;
    if (invitationValid() && m_pairingDeadline) {
        pending->judge(PendingConnection::Standing::pairing, clientFingerprint);
        return true;
    }
    // Refused in its handshake, it never was the session and ends none; the
    // owner is told, as often his own phone after a fresh install as anyone
    // else's. The same words every time: strangers repeating their attempts
    // change nothing more, and they leave the last session's reconnect state
    // and any code on show alone.
    setStatus(withListenerState(kUnknownDevice));
    return false;
}

// MARK: Pending connections

bool SecureSession::mayTakeOver(const QString& fingerprint) const
{
    // m_peerFingerprint is empty without a session, and an empty optional equals no string, so
    // this is false then. It is also false for a session whose device still awaits approval.
    return m_acceptedThisSession && m_peerFingerprint == fingerprint;
}

void SecureSession::pendingReady(PendingConnection* pending)
{
    // Trust and the session are looked at again here because either may have changed between the
    // judgement in verifyClient() and the end of the handshake. A standing of handshaking at this
    // point means that no certificate was judged, so the connection is dropped.
    const QString device = pending->fingerprint();
    switch (pending->standing()) {
    case PendingConnection::Standing::approved:
        if (!m_trust.trusted().contains(device)) {
            m_pending.drop(pending); // revoked during its handshake
        } else if (!sessionLive()) {
            // Attached first, since send() writes to m_connection and asks m_acceptedThisSession.
            // A failing send ends the session, hence the test before reading.
            attachConnection(m_pending.take(pending));
            setStatus(QStringLiteral("Authenticating client…"));
            send(hostHello());
            if (m_connection)
                readNext();
        } else if (mayTakeOver(device)) {
            // Its hello, not its certificate alone, ends the session it takes over.
            pending->send(SessionFramer::frame(hostHello().encode().value()));
            // The hello went out through the pending connection because send() would reach the
            // live session's device. That session goes on undisturbed until this device's own
            // hello arrives in pendingMessages().
            pending->readMessages(m_timing.proofLimit);
        } else {
            m_pending.drop(pending);
        }
        return;
    case PendingConnection::Standing::pairing:
        // A pairing device speaks first: its proof.
        if (sessionLive())
            m_pending.drop(pending);
        else
            pending->readMessages(m_timing.proofLimit);
        return;
    case PendingConnection::Standing::handshaking:
        m_pending.drop(pending);
        return;
    }
}

void SecureSession::pendingMessages(PendingConnection* pending, const QList<SessionMessage>& messages)
{
    const bool pairing = pending->standing() == PendingConnection::Standing::pairing;
    // Before any hello: a device on the code owes its proof, an approved one its hello.
    const SessionAdmissionState state{.provisionalPairing = pairing, .acceptedThisSession = !pairing,
                                      .peerPurpose = kDisplayPurpose};
    // The first message that is not ignored decides: the connection becomes the session or is
    // dropped, and the loop ends there. If all are ignored, the pending connection reads on until
    // its deadline.
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const SessionMessage& message = messages[i];
        const SessionAdmission admission = admitMessage(message, state);
        if (admission.action == SessionAdmission::Action::ignore)
            continue;
        const QString device = pending->fingerprint();
        if (admission.action == SessionAdmission::Action::checkPairingProof && !sessionLive()
            && pairingProofValid(message, device)) {
            attachConnection(m_pending.take(pending));
            acceptPairingProof();
        } else if (admission.action == SessionAdmission::Action::acceptHello && m_trust.trusted().contains(device)
                   && (!sessionLive() || (mayTakeOver(device) && helloTakesOver(admissionState(), admission.purpose)))) {
            // Taken out of the list before the old session ends, because that runs handlers that
            // may call stopListening() and so clear the list. If the check below fails, the
            // connection is closed as "taking" goes out of scope.
            std::unique_ptr<PendingConnection> taking = m_pending.take(pending);
            const QUuid listenerID = m_listenerID;
            if (sessionLive())
                endSession(QStringLiteral("Connection interrupted"), true);
            // What the old session's end set off may have stopped the listener or let another in.
            if (listenerID != m_listenerID || sessionLive())
                return;
            attachConnection(std::move(taking));
            // The host's hello already went out in pendingReady(), past send(), which would
            // otherwise set this.
            setSentHello(true);
            acceptHello(admission);
        } else {
            // A wrong proof, anything before it, no hello, or a directory hello
            // beside the device's own display session: whoever it was goes
            // without a word, and a code on show stays on show.
            m_pending.drop(pending);
            return;
        }
        // Messages read together with the deciding one belong to the session now: if it was the
        // first of three, the other two are handled here. m_connection is tested because the steps
        // above may have ended the session. The pending connection stops reading once it is gone,
        // so the session starts its own loop.
        if (m_connection && handleMessages(messages.mid(i + 1)))
            readNext();
        return;
    }
}

bool SecureSession::pairingProofValid(const SessionMessage& message, const QString& deviceFingerprint) const
{
    // The length is tested before any HMAC is computed, and invitationValid() has to come before
    // m_pairingInvitation is read below. The device fingerprint is the one judged in the TLS
    // handshake, so a proof made for one certificate does not pass with another.
    if (message.kind != u"pair" || !message.proof || message.proof->size() != PairingInvitation::kProofBytes
        || !invitationValid() || !identity())
        return false;
    const QString hostFingerprint = fingerprint(identity()->certificate());
    return isValidProof(*message.proof, m_pairingInvitation->secret, hostFingerprint, deviceFingerprint);
}

// MARK: Session

// A pending connection becomes the session: an approved device that finished
// TLS, a device that proved the pairing code, or one that takes over its own
// session with its hello.
void SecureSession::attachConnection(std::unique_ptr<PendingConnection> pending)
{
    // Read before reset() destroys the pending connection. release() must come before it too, as a
    // pending connection that still holds its connection cancels it when destroyed.
    const QString device = pending->fingerprint();
    const bool approved = pending->standing() == PendingConnection::Standing::approved;
    const qint64 acceptedAt = pending->acceptedAt();
    PendingConnection::Handover handover = pending->release();
    pending.reset();

    m_connection = std::move(handover.connection);
    m_framer = std::move(handover.framer);
    m_lastReceived = monotonicNow();
    m_acceptedThisSession = approved;
    m_provisionalPairing = !approved;
    setPeerFingerprint(device);
    const QUuid sessionID = m_sessionID;

    // Counted from the connection's acceptance, its handshake included.
    const auto spent = std::chrono::milliseconds(monotonicNow() - acceptedAt);
    // With a limit of 10 s and 4 s already spent, 6 s remain; if more than the limit is spent, the
    // wait is 0 and the timeout comes at the next turn of the event loop. acceptHello() and
    // endSession() stop the timer.
    startTimer(m_timeout, std::max(m_timing.authenticationLimit - spent, std::chrono::milliseconds(0)), this,
               [this, sessionID] {
                   if (sessionID == m_sessionID && !m_connected)
                       endSession(kAuthenticationTimedOut, true);
               });

    const QPointer<SecureSession> self(this);
    SessionConnection* current = m_connection.get();
    m_connection->setStateHandler([self, sessionID, current](SessionConnection::State state, std::optional<TessalError> error) {
        if (!self || self->m_sessionID != sessionID || self->m_connection.get() != current)
            return;
        self->handleConnectionState(state, error);
    });
}

void SecureSession::handleConnectionState(SessionConnection::State state, const std::optional<TessalError>& error)
{
    const QString description = error ? error->description() : QString();
    switch (state) {
    case SessionConnection::State::waiting:
        // Before the hello the authentication time limit keeps running.
        setStatus(QStringLiteral("Waiting for network: ") + description);
        return;
    case SessionConnection::State::failed:
        endSession(QStringLiteral("Connection failed: ") + description, true);
        return;
    case SessionConnection::State::ready:
        // Reported while it was pending.
        return;
    }
}

void SecureSession::readNext()
{
    if (!m_connection)
        return;
    const QPointer<SecureSession> self(this);
    const QUuid sessionID = m_sessionID;
    m_connection->receive(kMinimumReadBytes, SessionFramer::kMaximumChunkBytes,
                          [self, sessionID](QByteArray chunk, bool isComplete, std::optional<TessalError> error) {
                              if (!self || self->m_sessionID != sessionID)
                                  return;
                              self->handleReceived(chunk, isComplete, error);
                          });
}

void SecureSession::handleReceived(const QByteArray& chunk, bool isComplete, const std::optional<TessalError>& error)
{
    auto messages = m_framer.append(chunk);
    if (!messages) {
        endSession(QStringLiteral("Invalid session: ") + messages.error().description(), !m_provisionalPairing);
        return;
    }
    // False means the session has already ended, perhaps with another in its place, so nothing
    // here may touch it.
    if (!handleMessages(messages.value()))
        return;
    // The chunk's messages are handled before the close is acted on, so those that came with the
    // last bytes still count.
    if (!isComplete && !error)
        readNext();
    else
        endSession(QStringLiteral("Connection closed"), true);
}

bool SecureSession::handleMessages(const QList<SessionMessage>& messages)
{
    const QUuid sessionID = m_sessionID;
    for (const SessionMessage& message : messages) {
        const auto handled = handleMessage(message);
        // A handler may have ended the session, and the rest of the list was read from its
        // connection. A changed ID is the sign, since m_connection could already belong to a new
        // session.
        if (m_sessionID != sessionID)
            return false; // the message ended the session
        if (!handled) {
            endSession(QStringLiteral("Invalid session: ") + handled.error().description(), !m_provisionalPairing);
            return false;
        }
    }
    return true;
}

Result<void> SecureSession::handleMessage(const SessionMessage& message)
{
    const SessionAdmission admission = admitMessage(message, admissionState());
    if (admission.action == SessionAdmission::Action::fail)
        return TessalError{admission.failure};

    // Set after the failure test, so any message that admission does not refuse, an ignored one
    // included, counts as a sign of life for heartbeat().
    m_lastReceived = monotonicNow();
    switch (admission.action) {
    case SessionAdmission::Action::checkPairingProof:
        // The one proof came before the connection became the session.
        return TessalError{QStringLiteral("Invalid or expired pairing proof")};
    case SessionAdmission::Action::answerPing:
        send(SessionMessage::ofKind(QStringLiteral("pong")));
        break;
    case SessionAdmission::Action::passOn:
        if (const auto handler = m_onMessage)
            handler(message);
        break;
    case SessionAdmission::Action::acceptHello:
        acceptHello(admission);
        break;
    case SessionAdmission::Action::ignore:
    case SessionAdmission::Action::fail:
        break;
    }
    return {};
}

SessionAdmissionState SecureSession::admissionState() const
{
    // Filled by position, so the values must follow the order of the struct's fields; two flags
    // swapped by mistake would still compile.
    return {m_provisionalPairing, m_receivedHello, m_acceptedThisSession, m_connected, m_peerPurpose};
}

void SecureSession::acceptHello(const SessionAdmission& admission)
{
    // Purpose and control support are set before setConnected(), so whoever reacts to
    // connectedChanged already sees them.
    setPeerPurpose(admission.purpose);
    setPeerSupportsControlState(admission.peerSupportsControlState);
    m_receivedHello = true;
    setConnected(true);
    m_timeout.stop();
    setStatus(QStringLiteral("Authenticated · Encrypted connection"));

    const QUuid sessionID = m_sessionID;
    m_heartbeat.stop();
    // Without the disconnect, each new session would add another call per beat. The timer is
    // reused, and the ID keeps a beat meant for an earlier session from acting on this one.
    m_heartbeat.disconnect();
    connect(&m_heartbeat, &QTimer::timeout, this, [this, sessionID] {
        if (sessionID == m_sessionID)
            heartbeat();
    });
    m_heartbeat.start(m_timing.heartbeatPeriod);

    if (const auto handler = m_onConnected)
        handler();
}

void SecureSession::heartbeat()
{
    // Silence is noticed only on a beat. With a period of 5 s and a limit of 15 s, and the last
    // message 1 s after a beat, the third beat from then finds 14 s and pings again, and the
    // fourth finds 19 s and ends the session.
    if (monotonicNow() - m_lastReceived > m_timing.idleLimit.count()) {
        endSession(QStringLiteral("Connection interrupted"), true);
        return;
    }
    if (m_connected)
        send(SessionMessage::ofKind(QStringLiteral("ping")));
}

// The proof was checked while the connection was pending: the code is used
// up, so nobody else gets through the handshake with it. The deadline and its
// expiry stay until the user decides.
void SecureSession::acceptPairingProof()
{
    setPairingInvitation(std::nullopt);
    // Has to be true before the send below, because mayReceive() holds pairPending back from a
    // device without an accepted proof.
    m_pairingProofReceived = true;
    setPendingFingerprint(m_peerFingerprint);
    setStatus(QStringLiteral("Device scanned your pairing code. Approve on this computer."));
    send(SessionMessage::ofKind(kPairPendingKind));
}

void SecureSession::send(const SessionMessage& message)
{
    // A message that may not be heard yet is dropped without an error, so a caller need not know
    // how far the handshake is.
    if (!m_connection || !mayReceive(message.kind))
        return;

    auto json = message.encode();
    if (!json) {
        endSession(json.error().description(), true);
        return;
    }
    // The in-flight test counts the JSON only; the header is accounted below.
    const qint64 jsonBytes = json.value().size();
    // Going past the limit ends the session instead of queueing: with 900 bytes in flight and a
    // limit of 1000, a message of 100 still goes out and one of 101 does not.
    if (jsonBytes > SessionFramer::kMaximumMessageBytes || m_sendBytes + jsonBytes > kMaximumBytesInFlight) {
        endSession(kSendLimitExceeded, true);
        return;
    }

    const qint64 frameBytes = jsonBytes + SessionFramer::kHeaderBytes;
    QByteArray frame = SessionFramer::frame(json.value());
    // Counted before the connection gets the frame, so that a completion that comes at once
    // subtracts what has already been added.
    setSendBytes(m_sendBytes + frameBytes);
    if (message.kind == kHelloKind)
        setSentHello(true);

    const QPointer<SecureSession> self(this);
    const QUuid sessionID = m_sessionID;
    m_connection->send(std::move(frame), [self, sessionID, frameBytes](std::optional<TessalError> error) {
        if (!self || self->m_sessionID != sessionID)
            return;
        // The same count that was added, header included. After endSession() has set the sum to 0
        // a late completion must not subtract again, which the ID test above prevents.
        self->setSendBytes(self->m_sendBytes - frameBytes);
        if (error)
            self->endSession(error->description(), true);
    });
}

bool SecureSession::mayReceive(const QString& kind) const
{
    if (m_connected)
        return true;
    // Until the hello exchange a device hears only the handshake's own
    // messages: a provisional or not yet approved one must learn nothing of
    // this computer's other traffic.
    if (kind == kHelloKind)
        return m_acceptedThisSession;
    if (kind == kPairPendingKind)
        return m_provisionalPairing && m_pairingProofReceived;
    return false;
}

void SecureSession::endSession(const QString& reason, bool reconnectAllowed)
{
    // Asked before the state is cleared: stopListening() comes here without a session too, and
    // then m_onDisconnected must not be called.
    const bool wasActive = m_connection || m_connected;
    // Renewed before the connection is cancelled, so its outstanding callbacks no longer match.
    // Pending connections are left alone here, which lets one of them take the session over.
    m_sessionID = QUuid::createUuid();
    m_timeout.stop();
    m_heartbeat.stop();
    setPendingFingerprint(std::nullopt);
    if (const auto connection = std::exchange(m_connection, nullptr))
        connection->cancel();
    setConnected(false);
    m_receivedHello = false;
    setSentHello(false);
    m_acceptedThisSession = false;
    m_provisionalPairing = false;
    m_pairingProofReceived = false;
    setPeerPurpose(kDisplayPurpose);
    setPeerSupportsControlState(false);
    clearPairingInvitation();
    setReconnectAllowed(reconnectAllowed);
    setPeerFingerprint(std::nullopt);
    m_framer = SessionFramer();
    setSendBytes(0);
    setStatus(withListenerState(reason));
    if (const auto handler = m_onDisconnected; wasActive && handler)
        handler();
}

SessionMessage SecureSession::hostHello() const
{
    SessionMessage hello = SessionMessage::ofKind(kHelloKind);
    hello.text = purpose();
    hello.controlVersion = 1;
    return hello;
}

// MARK: Pairing

bool SecureSession::pairingInProgress() const
{
    // A code merely on show does not count; pairing is in progress from the accepted proof until
    // the approval or the end of the session.
    return m_provisionalPairing || m_pendingFingerprint;
}

bool SecureSession::invitationValid() const
{
    // Tested against the clock as well as by the timer, so a code is refused from the moment of
    // expiresAt even if m_pairingExpiry has not run yet.
    return m_pairingInvitation && m_pairingInvitation->expiresAt > PointInTime::now();
}

QString SecureSession::pairingPayload() const
{
    if (!m_pairingInvitation)
        return {};
    return QString::fromUtf8(invitationJSON(*m_pairingInvitation).value_or(QByteArray()));
}

QDateTime SecureSession::pairingExpiresAt() const
{
    return m_pairingInvitation ? m_pairingInvitation->expiresAt.toDateTime() : QDateTime();
}

void SecureSession::createPairingInvitation(const QString& name)
{
    // A pairing under way is ended first, which frees m_connection for the test below. Any other
    // session is left alone and the request refused with an error.
    if (pairingInProgress())
        endSession(kPairingCancelled, false);
    clearPairingInvitation();

    const QString startFirst = QStringLiteral("Start sharing and end any current session before pairing a new device.");
    if (!m_listenerReady || m_connected || m_connection || !identity()) {
        setPairingError(startFirst);
        return;
    }
    const double lifetimeSeconds = double(m_timing.pairingLifetime.count()) / 1000.0;
    auto invitation = makeInvitation(m_boundAddress, name, fingerprint(identity()->certificate()), PointInTime::now(),
                                     lifetimeSeconds);
    if (!invitation) {
        setPairingError(invitation.error().description());
        return;
    }
    m_pairingDeadline = invitation.value().expiresAt;
    setPairingInvitation(std::move(invitation).value());
    setPairingError(std::nullopt);
    startTimer(m_pairingExpiry, m_timing.pairingLifetime, this, [this] { expirePairing(); });
}

void SecureSession::expirePairing()
{
    // Also ends a pairing whose proof was accepted but which the user has not approved in time.
    if (pairingInProgress())
        endSession(kPairingCancelled, false);
    clearPairingInvitation();
    setPairingError(QStringLiteral("Pairing code expired. Refresh to try again."));
}

void SecureSession::cancelPairing()
{
    if (pairingInProgress())
        endSession(kPairingCancelled, false);
    clearPairingInvitation();
}

void SecureSession::approvePendingDevice(DeviceAccess access)
{
    // Everything is tested again at the moment of approval, as the device may have gone or the
    // time run out since the user was asked. The deadline is used rather than invitationValid(),
    // which is false once the proof has used up the code.
    const bool approvable = m_pendingFingerprint && m_provisionalPairing && m_pairingProofReceived && m_pairingDeadline
        && *m_pairingDeadline > PointInTime::now() && !m_acceptedThisSession;
    if (!approvable)
        return;
    if (auto saved = m_trust.approveDevice(*m_pendingFingerprint, access); !saved) {
        endSession(saved.error().description(), true);
        return;
    }
    // These flags let the hello below through mayReceive(). The session is not connected yet: that
    // takes the device's own hello, and the authentication time limit set in attachConnection() is
    // still running.
    m_acceptedThisSession = true;
    m_provisionalPairing = false;
    setPendingFingerprint(std::nullopt);
    clearPairingInvitation();
    setStatus(QStringLiteral("Completing authentication…"));
    send(hostHello());
}

// MARK: Trust

Result<void> SecureSession::loadTrust()
{
    return m_trust.loadTrust();
}

QString SecureSession::identityFingerprint() const
{
    return identity() ? fingerprint(identity()->certificate()) : QString();
}

QVariantMap SecureSession::deviceAccessMap() const
{
    QVariantMap devices;
    for (auto device = deviceAccess().cbegin(); device != deviceAccess().cend(); ++device)
        devices.insert(device.key(), deviceAccessName(device.value()));
    return devices;
}

std::optional<DeviceAccess> SecureSession::accessForDevice(const QString& fingerprint) const
{
    return m_trust.accessForDevice(fingerprint);
}

Result<void> SecureSession::setDeviceAccess(const QString& fingerprint, DeviceAccess access)
{
    return m_trust.setDeviceAccess(fingerprint, access);
}

void SecureSession::revokeDevice(const QString& fingerprint)
{
    // The revoked device loses its session at once, and sharing stops with it.
    if (m_peerFingerprint == fingerprint)
        stopListening(QStringLiteral("Device revoked"));
    // Comes after the stop above, so the device is cut off even if saving fails. A failed save
    // stops sharing whichever device was connected.
    if (auto saved = m_trust.revokeDevice(fingerprint); !saved)
        stopListening(QStringLiteral("Revocation could not be saved: ") + saved.error().description());
}

void SecureSession::invokeAuthorizationChanged()
{
    if (const auto handler = m_onAuthorizationChanged)
        handler();
}

QString SecureSession::withListenerState(const QString& reason) const
{
    return m_listening ? reason + kListenerReadySuffix : reason;
}

// MARK: Observable state

void SecureSession::setStatus(const QString& status)
{
    // The setters here hand assignObservable() a member together with its change signal. A direct
    // write elsewhere would change the value without that signal.
    assignObservable(this, m_status, status, &SecureSession::statusChanged);
}

void SecureSession::setListening(bool listening)
{
    assignObservable(this, m_listening, listening, &SecureSession::listeningChanged);
}

void SecureSession::setListenerReady(bool ready)
{
    assignObservable(this, m_listenerReady, ready, &SecureSession::listenerReadyChanged);
}

void SecureSession::setConnected(bool connected)
{
    assignObservable(this, m_connected, connected, &SecureSession::connectedChanged);
}

void SecureSession::setReconnectAllowed(bool allowed)
{
    assignObservable(this, m_reconnectAllowed, allowed, &SecureSession::reconnectAllowedChanged);
}

void SecureSession::setPendingFingerprint(std::optional<QString> fingerprint)
{
    assignObservable(this, m_pendingFingerprint, std::move(fingerprint), &SecureSession::pendingFingerprintChanged);
}

void SecureSession::setPeerFingerprint(std::optional<QString> fingerprint)
{
    assignObservable(this, m_peerFingerprint, std::move(fingerprint), &SecureSession::peerFingerprintChanged);
}

void SecureSession::setPairingInvitation(std::optional<PairingInvitation> invitation)
{
    assignObservable(this, m_pairingInvitation, std::move(invitation), &SecureSession::pairingInvitationChanged);
}

void SecureSession::setPairingError(std::optional<QString> error)
{
    assignObservable(this, m_pairingError, std::move(error), &SecureSession::pairingErrorChanged);
}

void SecureSession::setPeerPurpose(const QString& purpose)
{
    assignObservable(this, m_peerPurpose, purpose, &SecureSession::peerPurposeChanged);
}

void SecureSession::setPeerSupportsControlState(bool supported)
{
    assignObservable(this, m_peerSupportsControlState, supported, &SecureSession::peerSupportsControlStateChanged);
}

void SecureSession::setSendBytes(qint64 bytes)
{
    assignObservable(this, m_sendBytes, bytes, &SecureSession::sendBytesChanged);
}

void SecureSession::setSentHello(bool sent)
{
    assignObservable(this, m_sentHello, sent, &SecureSession::sentHelloChanged);
}

void SecureSession::setBoundAddress(const QString& address)
{
    // stopListening() leaves the address as it was; createPairingInvitation() uses it only while
    // m_listenerReady is true.
    assignObservable(this, m_boundAddress, address, &SecureSession::boundAddressChanged);
}
