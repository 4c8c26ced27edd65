#pragma once

#include "identity/DeviceAccess.h"
#include "identity/DeviceTrust.h"
#include "platform/SessionConnection.h"
#include "platform/SessionListener.h"
#include "platform/SessionListenerFactory.h"
#include "session/PairingInvitation.h"
#include "session/PendingConnections.h"
#include "session/SessionAdmission.h"
#include "session/SessionFramer.h"
#include "session/SessionMessage.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The host's one endpoint for clients: the TLS listener on this computer's
// Tailscale or loopback address, the one session at a time, the hello
// handshake with its admission rules, liveness, pairing of new devices and
// the record of approved devices.
//
// New connections run their TLS handshakes side by side as pending
// connections, bounded in number, and only one that finished TLS with an
// approved device's certificate, or proved the pairing code, becomes the
// session; the others go without a word and end nothing (a stranger refused
// while no session lives and no code is on show leaves one status text, the
// same every time, to tell the owner an unknown device tried). A device
// whose own session is still live (a phone that changed networks, leaving a
// silent connection behind) takes it over with its new connection's hello;
// its directory hello (the phone opening its device list while it shows this
// computer) leaves its display session alone and goes without a word.
//
// Two generations guard against stale work: listenerID changes at every
// stopListening, sessionID at every endSession. Every handler, completion and
// timer remembers the one it was started under and does nothing once it
// changed. Every end of a client session goes through endSession.
//
// Main thread only. Owns its listener, its connection and its timers.
class SecureSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
    Q_PROPERTY(bool listenerReady READ listenerReady NOTIFY listenerReadyChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool reconnectAllowed READ reconnectAllowed NOTIFY reconnectAllowedChanged)
    Q_PROPERTY(QString pendingFingerprint READ pendingFingerprintText NOTIFY pendingFingerprintChanged)
    Q_PROPERTY(QString peerFingerprint READ peerFingerprintText NOTIFY peerFingerprintChanged)
    Q_PROPERTY(QStringList trusted READ trusted NOTIFY trustedChanged)
    Q_PROPERTY(QString pairingError READ pairingErrorText NOTIFY pairingErrorChanged)
    Q_PROPERTY(QString peerPurpose READ peerPurpose NOTIFY peerPurposeChanged)
    Q_PROPERTY(bool peerSupportsControlState READ peerSupportsControlState NOTIFY peerSupportsControlStateChanged)
    Q_PROPERTY(qint64 sendBytes READ sendBytes NOTIFY sendBytesChanged)
    Q_PROPERTY(bool sentHello READ sentHello NOTIFY sentHelloChanged)
    Q_PROPERTY(QString boundAddress READ boundAddress NOTIFY boundAddressChanged)
    Q_PROPERTY(QString identityFingerprint READ identityFingerprint NOTIFY identityChanged)
    Q_PROPERTY(QVariantMap deviceAccess READ deviceAccessMap NOTIFY deviceAccessChanged)
    Q_PROPERTY(QString pairingPayload READ pairingPayload NOTIFY pairingInvitationChanged)
    Q_PROPERTY(QDateTime pairingExpiresAt READ pairingExpiresAt NOTIFY pairingInvitationChanged)

public:
    // Bytes of JSON that may be in flight to the connection, the new message included.
    static constexpr qint64 kMaximumBytesInFlight = 524287;
    static constexpr quint16 kPort = 48223;
    // Address-in-use failures retried before giving up.
    static constexpr int kLastRetriedAttempt = 3;

    // The waits of the endpoint; tests shorten them.
    struct Timing {
        quint16 port = kPort;
        // From the TCP connection to the end of the TLS handshake: a relayed
        // path needs well under a second, and until it ends the connection
        // holds a place among the pending ones without having shown a certificate.
        std::chrono::milliseconds handshakeLimit{5'000};
        // From the end of the TLS handshake to the pairing proof of a device
        // let through on the code, or to the hello of a device taking over its
        // own session: a real device sends either at once.
        std::chrono::milliseconds proofLimit{5'000};
        // From the TCP connection to the hello exchange, pairing included.
        std::chrono::milliseconds authenticationLimit{60'000};
        std::chrono::milliseconds heartbeatPeriod{3'000};
        std::chrono::milliseconds idleLimit{12'000};
        std::chrono::milliseconds pairingLifetime{60'000};
        // Between two connections accepted from one address.
        std::chrono::milliseconds acceptSpacing{1'000};
        std::chrono::milliseconds firstRetryWait{250};
    };

    SecureSession(SecureStore store, std::shared_ptr<SessionListenerFactory> listenerFactory, Timing timing,
                  QObject* parent = nullptr);
    SecureSession(SecureStore store, std::shared_ptr<SessionListenerFactory> listenerFactory, QObject* parent = nullptr);
    ~SecureSession() override;

    // Installed by the coordinator. Each runs through a copy of itself, so it
    // may call send or endSession and replace any handler, itself included.

    // A message of an established session that the coordinator acts on.
    void setOnMessage(std::function<void(const SessionMessage&)> handler) { m_onMessage = std::move(handler); }
    // The hello exchange completed: the session is connected.
    void setOnConnected(std::function<void()> handler) { m_onConnected = std::move(handler); }
    // A session that had a connection or was connected ended.
    void setOnDisconnected(std::function<void()> handler) { m_onDisconnected = std::move(handler); }
    // A device's access changed or its approval was revoked.
    void setOnAuthorizationChanged(std::function<void()> handler) { m_onAuthorizationChanged = std::move(handler); }

    QString status() const { return m_status; }
    bool listening() const { return m_listening; }
    bool listenerReady() const { return m_listenerReady; }
    bool connected() const { return m_connected; }
    bool reconnectAllowed() const { return m_reconnectAllowed; }
    const std::optional<QString>& pendingFingerprint() const { return m_pendingFingerprint; }
    const std::optional<QString>& peerFingerprint() const { return m_peerFingerprint; }
    QStringList trusted() const { return m_trust.trusted(); }
    const DeviceAccessMap& deviceAccess() const { return m_trust.deviceAccess(); }
    const std::optional<DeviceIdentity>& identity() const { return m_trust.identity(); }
    // The fingerprint of this computer's certificate; empty until the identity is loaded.
    QString identityFingerprint() const;
    // Approved fingerprints with "viewOnly" or "viewAndControl", for the window.
    QVariantMap deviceAccessMap() const;
    const std::optional<PairingInvitation>& pairingInvitation() const { return m_pairingInvitation; }
    // The QR content of the code on show; empty when none is.
    QString pairingPayload() const;
    // When the code on show expires; invalid when none is.
    QDateTime pairingExpiresAt() const;
    const std::optional<QString>& pairingError() const { return m_pairingError; }
    QString peerPurpose() const { return m_peerPurpose; }
    bool peerSupportsControlState() const { return m_peerSupportsControlState; }
    QString purpose() const { return kDisplayPurpose; }
    qint64 sendBytes() const { return m_sendBytes; }
    bool sentHello() const { return m_sentHello; }
    QString boundAddress() const { return m_boundAddress; }
    QUuid sessionID() const { return m_sessionID; }
    QUuid listenerID() const { return m_listenerID; }
    bool hasConnection() const { return m_connection != nullptr; }
    // Connections still in their handshake, not the session.
    qsizetype pendingConnections() const { return m_pending.size(); }
    bool acceptedThisSession() const { return m_acceptedThisSession; }
    bool provisionalPairing() const { return m_provisionalPairing; }

    // Listener. Success and failure show in status, listening and listenerReady.
    void startListening(const QString& address);
    void stopListening(const QString& reason);
    void clearPairingInvitation();

    // Session.
    // Encodes, frames and hands one message to the connection. Never fails to
    // the caller: an oversized message, too many bytes in flight or a send
    // error ends the session. Without a connection the message is dropped, and
    // so is, before the session is connected, anything but the host hello to
    // an approved device and "pairPending" to a device whose proof was accepted.
    void send(const SessionMessage& message);
    void endSession(const QString& reason, bool reconnectAllowed);

    // Pairing.
    void createPairingInvitation(const QString& name);
    void cancelPairing();
    void approvePendingDevice(DeviceAccess access);

    // Trust.
    Result<void> loadTrust();
    std::optional<DeviceAccess> accessForDevice(const QString& fingerprint) const;
    Result<void> setDeviceAccess(const QString& fingerprint, DeviceAccess access);
    void revokeDevice(const QString& fingerprint);

Q_SIGNALS:
    void identityChanged();
    void statusChanged();
    void listeningChanged();
    void listenerReadyChanged();
    void connectedChanged();
    void reconnectAllowedChanged();
    void pendingFingerprintChanged();
    void peerFingerprintChanged();
    void trustedChanged();
    void deviceAccessChanged();
    void pairingInvitationChanged();
    void pairingErrorChanged();
    void peerPurposeChanged();
    void peerSupportsControlStateChanged();
    void sendBytesChanged();
    void sentHelloChanged();
    void boundAddressChanged();

private:
    Result<void> openListener(const QString& address, QUuid generation, int attempt);
    void handleListenerState(SessionListener* listener, QUuid generation, const QString& address, int attempt,
                             SessionListener::State state, int posixError, const QString& description);
    void handleNewConnection(SessionListener* listener, QUuid generation, std::shared_ptr<SessionConnection> connection);
    bool verifyClient(QUuid generation, SessionConnection* connection, const QList<QByteArray>& chain);

    // Pending connections.
    bool sessionLive() const { return m_connection || m_connected; }
    bool mayTakeOver(const QString& fingerprint) const;
    void pendingReady(PendingConnection* pending);
    void pendingMessages(PendingConnection* pending, const QList<SessionMessage>& messages);
    bool pairingProofValid(const SessionMessage& message, const QString& deviceFingerprint) const;
    void attachConnection(std::unique_ptr<PendingConnection> pending);
    void acceptPairingProof();

    void handleConnectionState(SessionConnection::State state, const std::optional<TessalError>& error);
    void readNext();
    void handleReceived(const QByteArray& chunk, bool isComplete, const std::optional<TessalError>& error);
    // False when a message ended the session: the rest are dropped and no read follows.
    bool handleMessages(const QList<SessionMessage>& messages);
    Result<void> handleMessage(const SessionMessage& message);
    SessionAdmissionState admissionState() const;
    void acceptHello(const SessionAdmission& admission);
    void heartbeat();
    void expirePairing();
    bool pairingInProgress() const;
    bool invitationValid() const;
    SessionMessage hostHello() const;
    // Whether a message of this kind may go to the device in the session's current state.
    bool mayReceive(const QString& kind) const;
    void invokeAuthorizationChanged();
    // A reason as the status shows it: with the listener's suffix while it listens.
    QString withListenerState(const QString& reason) const;

    qint64 monotonicNow() const { return m_clock.elapsed(); }
    static void startTimer(QTimer& timer, std::chrono::milliseconds wait, QObject* context, std::function<void()> work);

    void setStatus(const QString& status);
    void setListening(bool listening);
    void setListenerReady(bool ready);
    void setConnected(bool connected);
    void setReconnectAllowed(bool allowed);
    void setPendingFingerprint(std::optional<QString> fingerprint);
    void setPeerFingerprint(std::optional<QString> fingerprint);
    void setPairingInvitation(std::optional<PairingInvitation> invitation);
    void setPairingError(std::optional<QString> error);
    void setPeerPurpose(const QString& purpose);
    void setPeerSupportsControlState(bool supported);
    void setSendBytes(qint64 bytes);
    void setSentHello(bool sent);
    void setBoundAddress(const QString& address);
    QString pendingFingerprintText() const { return m_pendingFingerprint.value_or(QString()); }
    QString peerFingerprintText() const { return m_peerFingerprint.value_or(QString()); }
    QString pairingErrorText() const { return m_pairingError.value_or(QString()); }

    const Timing m_timing;
    DeviceTrust m_trust;
    std::function<void(const SessionMessage&)> m_onMessage;
    std::function<void()> m_onConnected;
    std::function<void()> m_onDisconnected;
    std::function<void()> m_onAuthorizationChanged;
    std::shared_ptr<SessionListenerFactory> m_listenerFactory;
    QElapsedTimer m_clock;

    QString m_status = QStringLiteral("Stopped");
    bool m_listening = false;
    bool m_listenerReady = false;
    bool m_connected = false;
    bool m_reconnectAllowed = true;
    std::optional<QString> m_pendingFingerprint;
    std::optional<QString> m_peerFingerprint;
    std::optional<PairingInvitation> m_pairingInvitation;
    std::optional<QString> m_pairingError;
    QString m_peerPurpose = kDisplayPurpose;
    bool m_peerSupportsControlState = false;

    std::unique_ptr<SessionListener> m_listener;
    QTimer m_listenerRetry;
    PendingConnections m_pending;
    std::shared_ptr<SessionConnection> m_connection;
    QUuid m_listenerID = QUuid::createUuid();
    QUuid m_sessionID = QUuid::createUuid();
    QTimer m_timeout;
    QTimer m_heartbeat;
    qint64 m_lastReceived = 0;
    SessionFramer m_framer;
    qint64 m_sendBytes = 0;
    bool m_receivedHello = false;
    bool m_sentHello = false;
    bool m_acceptedThisSession = false;
    bool m_provisionalPairing = false;
    bool m_pairingProofReceived = false;
    std::optional<PointInTime> m_pairingDeadline;
    QTimer m_pairingExpiry;
    QString m_boundAddress;
};
