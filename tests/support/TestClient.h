#pragma once

#include "common/UniqueHandle.h"
#include "identity/DeviceIdentity.h"
#include "platform/linux/SocketBio.h"
#include "platform/linux/UniqueFd.h"
#include "session/SessionFramer.h"
#include "session/SessionMessage.h"

#include <QList>
#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <optional>

#include <openssl/ssl.h>

// A secure-session client for tests that talks to the host over loopback the
// way a device does: its own freshly generated P-256 identity and self-signed
// certificate, TLS 1.3, framed SessionMessages both ways. Options make it
// misbehave for negative tests (no certificate, TLS 1.2 at most, raw bytes,
// not reading).
//
// Main thread only. It runs on the event loop through socket notifiers, like
// the host in the same process, so a test starts it with connectTo() and then
// waits with QTRY_* on its accessors or with a QSignalSpy on its signals.
// Owns its socket, TLS objects and notifiers.
class TestClient : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Present the client's certificate in the handshake.
        bool presentCertificate = true;
        // The highest TLS version offered (TLS1_3_VERSION or TLS1_2_VERSION).
        int maximumVersion = TLS1_3_VERSION;
        // A fixed socket receive buffer (0: the system's, which grows to
        // tens of megabytes on loopback), so a client that stops reading
        // makes the host's sends back up soon.
        int receiveBufferBytes = 0;
        // The device's key and certificate; a fresh one when absent. Reusing
        // one makes a later client the same device again.
        std::optional<DeviceIdentity::Saved> identity;
        // A TLS session of an earlier connection, offered for resumption.
        std::shared_ptr<SSL_SESSION> resumeSession;
        // The local address to connect from (another machine on loopback:
        // 127.0.0.2 and up); the system's choice when empty.
        QString sourceAddress;
    };

    enum class State {
        idle,
        handshaking,
        // The client's side of the handshake finished. In TLS 1.3 that happens
        // before the host has judged the certificate.
        connected,
        // The host ended the stream (with or without close_notify).
        closed,
        // A TLS or socket error; error() and receivedAlert() say what.
        failed,
    };
    Q_ENUM(State)

    TestClient();
    explicit TestClient(Options options);
    ~TestClient() override;

    // Connects over TCP at once (loopback answers at once), then runs the TLS
    // handshake on the event loop. False when the TCP connect failed.
    bool connectTo(const QString& address, quint16 port);
    // Sends close_notify as far as the socket takes it, then closes.
    void close();
    // Drops the connection with a TCP reset, as a vanished network path
    // would look to the host: no close_notify, no orderly end.
    void reset();

    void send(const SessionMessage& message);
    void sendHello(const QString& purpose = QStringLiteral("display"), std::optional<qint64> controlVersion = 1);
    // The "pair" message proving the invitation was read; false when the JSON
    // (as invitationJSON writes it) has no usable "secret" or "hostFingerprint".
    bool sendPairingProof(const QByteArray& invitationJson);
    // Frames any bytes as a message body, valid JSON or not.
    void sendFrame(QByteArrayView body);
    // Bytes exactly as given, for malformed streams.
    void sendRaw(const QByteArray& bytes);

    void setAnswersPings(bool answers);
    // While not reading, the host's sends back up in the socket buffers.
    void setReading(bool reading);

    State state() const { return m_state; }
    // The host ended the handshake with a fatal alert: in TLS 1.3 a refused
    // certificate shows up here on the first read after connecting.
    bool wasRefused() const { return m_fatalAlertReceived; }
    const QString& receivedAlert() const { return m_receivedAlert; }
    const QString& error() const { return m_error; }

    const QByteArray& certificate() const { return m_certificate; }
    const QString& fingerprint() const { return m_fingerprint; }
    // The host certificate's fingerprint, once the handshake finished.
    const QString& hostFingerprint() const { return m_hostFingerprint; }

    // Session tickets the host sent (each one a way to resume without a certificate).
    int ticketsReceived() const { return m_ticketsReceived; }
    // The TLS session of this connection, as a client would keep it to offer again.
    std::shared_ptr<SSL_SESSION> session() const;
    // The handshake resumed an earlier session instead of a full one.
    bool resumed() const { return m_ssl && SSL_session_reused(m_ssl.get()) == 1; }

    const QList<SessionMessage>& messages() const { return m_messages; }
    // Application bytes received so far.
    qint64 receivedBytes() const { return m_receivedBytes; }

Q_SIGNALS:
    void stateChanged(TestClient::State state);
    void messageReceived(const SessionMessage& message);

private:
    static void onTlsInfo(const SSL* ssl, int where, int value);
    static int onNewSession(SSL* ssl, SSL_SESSION* session);

    void setState(State state);
    void fail(const QString& description);
    void pump();
    void handshake();
    void flush();
    void readAvailable();
    void watchSocket();
    void release();

    Options m_options;
    QByteArray m_certificate;
    QString m_fingerprint;
    QString m_hostFingerprint;
    UniqueFd m_socket;
    SocketBio::Method m_bioMethod;
    UniqueHandle<SSL_CTX, SSL_CTX_free> m_context;
    UniqueHandle<SSL, SSL_free> m_ssl;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    State m_state = State::idle;
    QString m_error;
    QString m_receivedAlert;
    bool m_fatalAlertReceived = false;
    int m_handshakeWants = 0;
    int m_writeWants = 0;
    bool m_reading = true;
    bool m_answersPings = false;
    QByteArray m_outgoing;
    SessionFramer m_framer;
    QList<SessionMessage> m_messages;
    qint64 m_receivedBytes = 0;
    int m_ticketsReceived = 0;
};
