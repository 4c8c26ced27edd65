/*
 * Drives the device's end of a TLS session over a plain socket, so a test can send the host
 * messages, raw bytes or an abrupt end and see what comes back. The constructor prepares identity
 * and TLS context, and connectTo() opens the socket and starts the handshake. From then on two
 * socket notifiers call pump(), which moves the handshake, the queued output and the input as far
 * as they go without blocking. Received bytes pass through the framer and leave as messages. A
 * client serves one connection: no path leads back to the idle state.
 */
#include "TestClient.h"

#include "common/StrictBase64.h"
#include "identity/CertificateDer.h"
#include "identity/DeviceIdentity.h"
#include "identity/Fingerprint.h"
#include "platform/linux/SocketAddress.h"
#include "session/PairingInvitation.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace {

constexpr qsizetype kReadBytes = 16384;

// Peeks, so the error stays in OpenSSL's queue. A code without a known reason text is shown as its
// number.
QString lastTlsError()
{
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? QString::fromLatin1(reason) : QStringLiteral("TLS error %1").arg(code);
}

} // namespace

TestClient::TestClient() : TestClient(Options{}) {}

// Uses the identity from the options, or generates a fresh one. A failure here signals before
// anyone can be connected to stateChanged, so it shows in the state and error text, and
// connectTo() then refuses.
TestClient::TestClient(Options options) : m_options(options), m_bioMethod(SocketBio::method())
{
    const auto saved = m_options.identity ? Result<DeviceIdentity::Saved>(*m_options.identity) : DeviceIdentity::generate();
    const auto identity = saved ? DeviceIdentity::restore(saved.value()) : Result<DeviceIdentity>(saved.error());
    if (!identity) {
        fail(identity.error().description());
        return;
    }
    m_certificate = identity.value().certificate();
    m_fingerprint = ::fingerprint(m_certificate);
    m_context.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_context || !m_bioMethod || SSL_CTX_set_min_proto_version(m_context.get(), TLS1_2_VERSION) != 1
        || SSL_CTX_set_max_proto_version(m_context.get(), m_options.maximumVersion) != 1
        || (m_options.presentCertificate && !identity.value().applyTo(m_context.get()))) {
        fail(QStringLiteral("Could not set up the client's TLS context."));
        return;
    }
    // Devices pin the host themselves; this client only reports what it saw.
    SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_NONE, nullptr);
    // m_outgoing may grow or move between two tries of the same write. Without the moving-buffer
    // mode OpenSSL would reject the retry because the pointer changed.
    SSL_CTX_set_mode(m_context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Count what the host offers for resumption, as a device's TLS stack would keep it.
    SSL_CTX_set_session_cache_mode(m_context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(m_context.get(), &TestClient::onNewSession);
}

// Finds the client through the app data set in connectTo(). TLS 1.3 tickets arrive after the
// handshake, so they are counted when readAvailable() reads on.
int TestClient::onNewSession(SSL* ssl, SSL_SESSION*)
{
    if (auto* client = static_cast<TestClient*>(SSL_get_app_data(ssl)))
        ++client->m_ticketsReceived;
    return 0; // not kept: OpenSSL frees it
}

// Takes a reference of its own, dropped by the shared pointer's deleter, so the session can
// outlive this client. Null before connectTo() and after release().
std::shared_ptr<SSL_SESSION> TestClient::session() const
{
    SSL_SESSION* session = m_ssl ? SSL_get1_session(m_ssl.get()) : nullptr;
    return session ? std::shared_ptr<SSL_SESSION>(session, SSL_SESSION_free) : nullptr;
}

TestClient::~TestClient()
{
    release();
}

// True means the handshake was started, not that it succeeded; its outcome comes through the
// state.
bool TestClient::connectTo(const QString& address, quint16 port)
{
    if (m_state != State::idle)
        return false;
    const std::optional<SocketAddress> target = SocketAddress::parse(address, port);
    if (!target) {
        fail(QStringLiteral("Not an IP address: %1").arg(address));
        return false;
    }
    m_socket.reset(::socket(target->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (m_socket && m_options.receiveBufferBytes > 0) {
        // Before connect, so the window offered to the host starts small.
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVBUF, &m_options.receiveBufferBytes,
                     sizeof m_options.receiveBufferBytes);
    }
    // Port 0 leaves the choice of source port to the kernel.
    const std::optional<SocketAddress> source = m_options.sourceAddress.isEmpty()
        ? std::nullopt
        : SocketAddress::parse(m_options.sourceAddress, 0);
    if (m_socket && source && ::bind(m_socket.get(), source->get(), source->length) != 0) {
        fail(QString::fromStdString(std::generic_category().message(errno)));
        release();
        return false;
    }
    // The connect itself blocks; the socket turns non-blocking afterwards, so there is no
    // half-made connection to wait for.
    if (!m_socket || ::connect(m_socket.get(), target->get(), target->length) != 0
        || ::fcntl(m_socket.get(), F_SETFL, ::fcntl(m_socket.get(), F_GETFL) | O_NONBLOCK) != 0) {
        fail(QString::fromStdString(std::generic_category().message(errno)));
        release();
        return false;
    }
    m_ssl.reset(SSL_new(m_context.get()));
    BIO* bio = SocketBio::create(m_bioMethod, m_socket.get());
    if (!m_ssl || !bio) {
        BIO_free(bio);
        fail(QStringLiteral("Could not create the client's TLS connection."));
        release();
        return false;
    }
    // Hands the BIO to the SSL object, which frees it from here on. One BIO for both directions
    // counts as a single reference.
    SSL_set_bio(m_ssl.get(), bio, bio);
    // Must be set before the handshake: both callbacks find their client through it.
    SSL_set_app_data(m_ssl.get(), this);
    SSL_set_info_callback(m_ssl.get(), &TestClient::onTlsInfo);
    SSL_set_connect_state(m_ssl.get());
    if (m_options.resumeSession)
        SSL_set_session(m_ssl.get(), m_options.resumeSession.get());

    m_readNotifier = std::make_unique<QSocketNotifier>(m_socket.get(), QSocketNotifier::Read);
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_socket.get(), QSocketNotifier::Write);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &TestClient::pump);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &TestClient::pump);
    setState(State::handshaking);
    // Nothing has been sent yet; this call sends the ClientHello and sets the notifiers to what
    // OpenSSL waits for next.
    pump();
    return true;
}

// Tells the host with a close_notify when connected, without waiting for its answer. Bytes still
// queued in m_outgoing are not sent.
void TestClient::close()
{
    if (m_ssl && m_state == State::connected) {
        ERR_clear_error();
        SSL_shutdown(m_ssl.get());
    }
    release();
    setState(State::closed);
}

void TestClient::reset()
{
    if (m_socket) {
        // A zero linger time makes close() send a reset instead of a FIN.
        const linger abort{1, 0};
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    release();
    setState(State::closed);
}

void TestClient::send(const SessionMessage& message)
{
    sendFrame(message.encode().value());
}

void TestClient::sendHello(const QString& purpose, std::optional<qint64> controlVersion)
{
    SessionMessage hello = SessionMessage::ofKind(QStringLiteral("hello"));
    hello.text = purpose;
    hello.controlVersion = controlVersion;
    send(hello);
}

// Proves knowledge of the invitation's secret, bound to both fingerprints; the host's is the one
// in the invitation, not the one seen in the handshake. Returns false and sends nothing when the
// JSON, the secret's encoding or length, or the fingerprint is unusable.
bool TestClient::sendPairingProof(const QByteArray& invitationJson)
{
    const QJsonObject invitation = QJsonDocument::fromJson(invitationJson).object();
    const QString hostFingerprint = invitation.value(QStringLiteral("hostFingerprint")).toString();
    const auto secret = decodeStrictBase64(invitation.value(QStringLiteral("secret")).toString());
    if (!secret || secret->size() != PairingInvitation::kSecretBytes || hostFingerprint.isEmpty())
        return false;
    SessionMessage pair = SessionMessage::ofKind(QStringLiteral("pair"));
    pair.proof = pairingProof(*secret, hostFingerprint, m_fingerprint);
    send(pair);
    return true;
}

void TestClient::sendFrame(QByteArrayView body)
{
    sendRaw(SessionFramer::frame(body));
}

// Bytes go out as given, without a frame. Before the connection is up they wait in m_outgoing, and
// pump() sends them once the handshake is done.
void TestClient::sendRaw(const QByteArray& bytes)
{
    m_outgoing.append(bytes);
    if (m_state == State::connected)
        flush();
    watchSocket();
}

void TestClient::setAnswersPings(bool answers)
{
    m_answersPings = answers;
}

// While reading is off, data stays in the kernel's buffers and the host's sending eventually
// stalls. Turning it on reads at once what has piled up.
void TestClient::setReading(bool reading)
{
    m_reading = reading;
    if (reading && m_state == State::connected)
        readAvailable();
    watchSocket();
}

void TestClient::onTlsInfo(const SSL* ssl, int where, int value)
{
    if (!(where & SSL_CB_READ_ALERT))
        return;
    auto* client = static_cast<TestClient*>(SSL_get_app_data(ssl));
    client->m_receivedAlert = QString::fromLatin1(SSL_alert_desc_string_long(value));
    // The high byte is the level, the low byte the description: 0x022A is level 2, fatal, with
    // alert 42, while a close_notify, 0x0100, is a mere warning.
    if ((value >> 8) == SSL3_AL_FATAL)
        client->m_fatalAlertReceived = true;
}

void TestClient::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

// Releases the connection before the state changes, so a slot on stateChanged finds the error text
// set and the socket gone.
void TestClient::fail(const QString& description)
{
    m_error = description;
    release();
    setState(State::failed);
}

// Each step looks at the state again because the one before may have changed it: a finished
// handshake goes straight on to sending and reading, a failure skips the rest.
void TestClient::pump()
{
    if (m_state == State::handshaking)
        handshake();
    if (m_state == State::connected)
        flush();
    if (m_state == State::connected && m_reading)
        readAvailable();
    watchSocket();
}

// With TLS 1.3 this side finishes before the host has judged the client's certificate, so a
// refusal can show up later, as an alert in readAvailable().
void TestClient::handshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl.get());
    if (result == 1) {
        m_handshakeWants = 0;
        // Set before the state changes, so a slot on stateChanged can already read it. The
        // certificate is borrowed and not freed here.
        if (X509* host = SSL_get0_peer_certificate(m_ssl.get()))
            m_hostFingerprint = ::fingerprint(certificateDer(host));
        setState(State::connected);
        return;
    }
    const int error = SSL_get_error(m_ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        m_handshakeWants = error;
        return;
    }
    fail(QStringLiteral("Handshake failed: %1").arg(lastTlsError()));
}

void TestClient::flush()
{
    m_writeWants = 0;
    while (!m_outgoing.isEmpty() && m_ssl) {
        // SSL_get_error() also looks at the thread's error queue, so a stale entry would make a
        // plain wait look like a failure.
        ERR_clear_error();
        size_t written = 0;
        const int result = SSL_write_ex(m_ssl.get(), m_outgoing.constData(), size_t(m_outgoing.size()), &written);
        if (result == 1) {
            // A write may take just part of the queue: of 40000 bytes, 16384 may go first, leaving
            // 23616 for the next round.
            m_outgoing.remove(0, qsizetype(written));
            continue;
        }
        const int error = SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            m_writeWants = error;
            return;
        }
        // The loop ends after this, since release() has cleared m_ssl.
        fail(QStringLiteral("Sending failed: %1").arg(lastTlsError()));
    }
}

void TestClient::readAvailable()
{
    QByteArray buffer(kReadBytes, Qt::Uninitialized);
    // Checked anew each round: a slot on messageReceived may close the client or pause reading.
    // Messages already framed from the same read are still delivered.
    while (m_ssl && m_reading) {
        ERR_clear_error();
        size_t read = 0;
        const int result = SSL_read_ex(m_ssl.get(), buffer.data(), size_t(buffer.size()), &read);
        if (result != 1) {
            const int error = SSL_get_error(m_ssl.get(), result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return;
            // The host may end with a close_notify, a broken socket, or an end of stream that
            // OpenSSL 3 reports as a TLS error. These count as closed, unless a fatal alert came
            // first: then the host refused us, and the state is failed.
            const bool ended = error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL
                || ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
            if (ended && !m_fatalAlertReceived) {
                release();
                setState(State::closed);
            } else {
                fail(QStringLiteral("Receiving failed: %1").arg(lastTlsError()));
            }
            return;
        }
        m_receivedBytes += qint64(read);
        auto messages = m_framer.append(QByteArrayView(buffer.constData(), qsizetype(read)));
        if (!messages) {
            fail(QStringLiteral("Invalid data from the host: %1").arg(messages.error().description()));
            return;
        }
        for (const SessionMessage& message : messages.value()) {
            if (m_answersPings && message.kind == QLatin1String("ping"))
                send(SessionMessage::ofKind(QStringLiteral("pong")));
            m_messages.append(message);
            Q_EMIT messageReceived(message);
        }
    }
}

// A notifier keeps firing while its condition holds, and an idle socket is nearly always writable,
// so the write side is on just while OpenSSL waits to write. A write can also wait for input,
// which turns the read side on even when reading is paused.
void TestClient::watchSocket()
{
    if (!m_readNotifier || !m_writeNotifier)
        return;
    const bool handshaking = m_state == State::handshaking;
    const bool connected = m_state == State::connected;
    const bool writing = connected && !m_outgoing.isEmpty();
    m_readNotifier->setEnabled((handshaking && m_handshakeWants == SSL_ERROR_WANT_READ) || (connected && m_reading)
                               || (writing && m_writeWants == SSL_ERROR_WANT_READ));
    m_writeNotifier->setEnabled((handshaking && m_handshakeWants == SSL_ERROR_WANT_WRITE)
                                || (writing && m_writeWants == SSL_ERROR_WANT_WRITE));
}

// The order matters: the notifiers watch the descriptor and the SSL object's BIO uses it, so the
// socket closes last. Calling it again does nothing.
void TestClient::release()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_ssl.reset();
    m_socket.reset();
}
