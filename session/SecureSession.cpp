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
const QString kHelloKind = QStringLiteral("hello");
const QString kPairPendingKind = QStringLiteral("pairPending");

// Each read asks for at least one byte and at most one chunk.
constexpr qsizetype kMinimumReadBytes = 1;

} // namespace

SecureSession::SecureSession(SecureStore store, std::shared_ptr<SessionListenerFactory> listenerFactory, Timing timing,
                             QObject* parent)
    : QObject(parent), m_timing(timing), m_trust(std::move(store)), m_listenerFactory(std::move(listenerFactory))
{
    m_clock.start();
    m_lastReceived = monotonicNow();
    for (QTimer* timer : {&m_listenerRetry, &m_timeout, &m_handshakeTimeout, &m_proofTimeout, &m_pairingExpiry})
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
    if (m_listener)
        m_listener->cancel();
    if (m_connection)
        m_connection->cancel();
}

void SecureSession::startTimer(QTimer& timer, std::chrono::milliseconds wait, QObject* context, std::function<void()> work)
{
    timer.stop();
    timer.disconnect();
    QObject::connect(&timer, &QTimer::timeout, context, std::move(work));
    timer.start(wait);
}

// MARK: Listener

void SecureSession::startListening(const QString& address)
{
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
    m_listenerID = QUuid::createUuid();
    m_listenerRetry.stop();
    if (const auto listener = std::exchange(m_listener, nullptr))
        listener->cancel();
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
    const bool spaced = !m_lastAttempt || now - *m_lastAttempt >= m_timing.acceptSpacing.count();
    if (generation != m_listenerID || listener != m_listener.get() || m_connection || !spaced) {
        connection->cancel();
        return;
    }
    m_lastAttempt = now;
    attachConnection(std::move(connection));
}

bool SecureSession::verifyClient(QUuid generation, SessionConnection* connection, const QList<QByteArray>& chain)
{
    if (chain.isEmpty() || chain.first().isEmpty())
        return false;
    const QString clientFingerprint = fingerprint(chain.first());
    if (clientFingerprint.isEmpty())
        return false;
    if (generation != m_listenerID || !m_connection || connection != m_connection.get())
        return false;

    setPeerFingerprint(clientFingerprint);
    if (m_trust.trusted().contains(clientFingerprint)) {
        m_acceptedThisSession = true;
        return true;
    }
    if (invitationValid() && m_pairingDeadline) {
        m_provisionalPairing = true;
        setStatus(QStringLiteral("Verifying pairing code…"));
        return true;
    }
    endSession(QStringLiteral("Unknown device. Scan a fresh pairing code on this computer."), false);
    return false;
}

// MARK: Session

void SecureSession::attachConnection(std::shared_ptr<SessionConnection> connection)
{
    m_connection = std::move(connection);
    const QUuid sessionID = m_sessionID;
    m_statusBeforeConnection = m_status;
    setStatus(QStringLiteral("Authenticating client…"));

    startTimer(m_handshakeTimeout, m_timing.handshakeLimit, this, [this, sessionID] {
        if (sessionID == m_sessionID && m_connection)
            dropHalfOpenConnection();
    });

    startTimer(m_timeout, m_timing.authenticationLimit, this, [this, sessionID] {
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
    m_connection->start();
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
        m_handshakeTimeout.stop();
        if (m_provisionalPairing) {
            // A pairing device speaks first: its proof.
            const QUuid sessionID = m_sessionID;
            startTimer(m_proofTimeout, m_timing.proofLimit, this, [this, sessionID] {
                if (sessionID == m_sessionID && m_provisionalPairing && !m_pairingProofReceived)
                    endSession(kAuthenticationTimedOut, true);
            });
            readNext();
        } else if (m_acceptedThisSession) {
            send(hostHello());
            readNext();
        } else {
            endSession(QStringLiteral("Authentication was not approved"), true);
        }
        return;
    }
}

// A connection that has not finished its TLS handshake in time has shown
// nothing worth telling: it goes without a word, the slot frees, and the
// status and a pairing code on show stay as they were before it came.
void SecureSession::dropHalfOpenConnection()
{
    m_sessionID = QUuid::createUuid();
    m_timeout.stop();
    m_handshakeTimeout.stop();
    if (const auto connection = std::exchange(m_connection, nullptr))
        connection->cancel();
    m_acceptedThisSession = false;
    m_provisionalPairing = false;
    setPeerFingerprint(std::nullopt);
    setStatus(m_statusBeforeConnection);
    if (const auto handler = m_onDisconnected)
        handler();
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
    const QUuid sessionID = m_sessionID;
    auto messages = m_framer.append(chunk);
    if (!messages) {
        endSession(QStringLiteral("Invalid session: ") + messages.error().description(), !m_provisionalPairing);
        return;
    }
    for (const SessionMessage& message : messages.value()) {
        const auto handled = handleMessage(message);
        if (m_sessionID != sessionID)
            return; // the message ended the session: drop the rest, read no more
        if (!handled) {
            endSession(QStringLiteral("Invalid session: ") + handled.error().description(), !m_provisionalPairing);
            return;
        }
    }
    if (!isComplete && !error)
        readNext();
    else
        endSession(QStringLiteral("Connection closed"), true);
}

Result<void> SecureSession::handleMessage(const SessionMessage& message)
{
    const SessionAdmission admission = admitMessage(
        message, {m_provisionalPairing, m_receivedHello, m_acceptedThisSession, m_connected, m_peerPurpose});
    if (admission.action == SessionAdmission::Action::fail)
        return TessalError{admission.failure};

    m_lastReceived = monotonicNow();
    switch (admission.action) {
    case SessionAdmission::Action::checkPairingProof:
        return handlePairingMessage(message);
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

void SecureSession::acceptHello(const SessionAdmission& admission)
{
    setPeerPurpose(admission.purpose);
    setPeerSupportsControlState(admission.peerSupportsControlState);
    m_receivedHello = true;
    setConnected(true);
    m_timeout.stop();
    setStatus(QStringLiteral("Authenticated · Encrypted connection"));

    const QUuid sessionID = m_sessionID;
    m_heartbeat.stop();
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
    if (monotonicNow() - m_lastReceived > m_timing.idleLimit.count()) {
        endSession(QStringLiteral("Connection interrupted"), true);
        return;
    }
    if (m_connected)
        send(SessionMessage::ofKind(QStringLiteral("ping")));
}

Result<void> SecureSession::handlePairingMessage(const SessionMessage& message)
{
    const TessalError invalidProof{QStringLiteral("Invalid or expired pairing proof")};
    const bool acceptable = !m_pairingProofReceived && message.kind == u"pair" && message.proof
        && message.proof->size() == PairingInvitation::kProofBytes && invitationValid() && m_peerFingerprint && identity();
    if (!acceptable)
        return invalidProof;

    const QString hostFingerprint = fingerprint(identity()->certificate());
    if (!isValidProof(*message.proof, m_pairingInvitation->secret, hostFingerprint, *m_peerFingerprint))
        return invalidProof;

    // The code is used up: nobody else gets through the handshake with it.
    // The deadline and its expiry stay until the user decides.
    setPairingInvitation(std::nullopt);
    m_pairingProofReceived = true;
    setPendingFingerprint(m_peerFingerprint);
    setStatus(QStringLiteral("Device scanned your pairing code. Approve on this computer."));
    send(SessionMessage::ofKind(kPairPendingKind));
    return {};
}

void SecureSession::send(const SessionMessage& message)
{
    if (!m_connection || !mayReceive(message.kind))
        return;

    auto json = message.encode();
    if (!json) {
        endSession(json.error().description(), true);
        return;
    }
    // The in-flight test counts the JSON only; the header is accounted below.
    const qint64 jsonBytes = json.value().size();
    if (jsonBytes > SessionFramer::kMaximumMessageBytes || m_sendBytes + jsonBytes > kMaximumBytesInFlight) {
        endSession(kSendLimitExceeded, true);
        return;
    }

    const qint64 frameBytes = jsonBytes + SessionFramer::kHeaderBytes;
    QByteArray frame = SessionFramer::frame(json.value());
    setSendBytes(m_sendBytes + frameBytes);
    if (message.kind == kHelloKind)
        setSentHello(true);

    const QPointer<SecureSession> self(this);
    const QUuid sessionID = m_sessionID;
    m_connection->send(std::move(frame), [self, sessionID, frameBytes](std::optional<TessalError> error) {
        if (!self || self->m_sessionID != sessionID)
            return;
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
    const bool wasActive = m_connection || m_connected;
    m_sessionID = QUuid::createUuid();
    m_timeout.stop();
    m_handshakeTimeout.stop();
    m_proofTimeout.stop();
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
    setStatus(m_listening ? reason + kListenerReadySuffix : reason);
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
    return m_provisionalPairing || m_pendingFingerprint;
}

bool SecureSession::invitationValid() const
{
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
    const bool approvable = m_pendingFingerprint && m_provisionalPairing && m_pairingProofReceived && m_pairingDeadline
        && *m_pairingDeadline > PointInTime::now() && !m_acceptedThisSession;
    if (!approvable)
        return;
    if (auto saved = m_trust.approveDevice(*m_pendingFingerprint, access); !saved) {
        endSession(saved.error().description(), true);
        return;
    }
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
    if (auto saved = m_trust.revokeDevice(fingerprint); !saved)
        stopListening(QStringLiteral("Revocation could not be saved: ") + saved.error().description());
}

void SecureSession::invokeAuthorizationChanged()
{
    if (const auto handler = m_onAuthorizationChanged)
        handler();
}

// MARK: Observable state

void SecureSession::setStatus(const QString& status)
{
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
    assignObservable(this, m_boundAddress, address, &SecureSession::boundAddressChanged);
}
