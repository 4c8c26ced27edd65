/*
 * Runs the server side of TLS on a non-blocking socket, driven by the event loop. start(),
 * receive() and send() only record work and queue a pump; pump() advances the handshake, then
 * writes, then reads, until OpenSSL has to wait, and watchSocket() arms the notifiers for what it
 * waits on. Completions and state reports are posted, so they run after the current call returns.
 * The client verifier is the exception: it runs inside the handshake call. Phases go from idle
 * through handshaking and open to closed, and closed is final.
 */
#include "platform/linux/TlsConnection.h"

#include "identity/CertificateDer.h"

#include <QCoreApplication>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <system_error>

namespace {

const QString kCancelled = QStringLiteral("The connection was cancelled.");
const QString kPeerClosedDuringHandshake = QStringLiteral("The client closed the connection during the TLS handshake.");
const QString kPeerVanished = QStringLiteral("The client closed the connection without ending TLS.");

// Runs work later on the main thread, after the current call has returned.
template <typename Work>
void post(Work work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// The reason OpenSSL gives for a failed call, read right after it.
QString failureText(int sslError, int savedErrno)
{
    // The error queue comes first, then errno. A stream that ends without close_notify can appear
    // as the reason code below or as an empty queue with errno 0; both give the same text.
    if (const unsigned long code = ERR_peek_last_error()) {
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return kPeerVanished;
        if (const char* reason = ERR_reason_error_string(code))
            return QString::fromLatin1(reason);
        return QStringLiteral("TLS error %1").arg(code);
    }
    if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0)
        return QString::fromStdString(std::generic_category().message(savedErrno));
    return kPeerVanished;
}

} // namespace

std::shared_ptr<TlsConnection> TlsConnection::create(UniqueFd socket, QString peerAddress, SSL_CTX* context,
                                                     SocketBio::Method bioMethod, VerifyClient verifyClient)
{
    UniqueHandle<SSL, SSL_free> ssl(SSL_new(context));
    BIO* bio = SocketBio::create(bioMethod, socket.get());
    if (!ssl || !bio) {
        // The SSL has not taken the BIO yet, so it is freed here; BIO_free() accepts null.
        BIO_free(bio);
        return nullptr;
    }
    // From here the SSL owns the BIO. Passing the same BIO for both directions hands over a single
    // reference.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_accept_state(ssl.get());
    auto connection = std::make_shared<TlsConnection>(Token{}, std::move(socket), std::move(peerAddress),
                                                      std::move(bioMethod), std::move(verifyClient));
    // A plain pointer is enough for verifyCertificate() to find its way back, since the connection
    // owns the SSL and outlives it.
    SSL_set_app_data(ssl.get(), connection.get());
    connection->m_ssl = std::move(ssl);
    return connection;
}

TlsConnection::TlsConnection(Token, UniqueFd socket, QString peerAddress, SocketBio::Method bioMethod,
                             VerifyClient verifyClient)
    : m_socket(std::move(socket)), m_peerAddress(std::move(peerAddress)), m_bioMethod(std::move(bioMethod)), m_verifyClient(std::move(verifyClient))
{
}

TlsConnection::~TlsConnection()
{
    // Owners guarantee no OpenSSL call is on the stack here (pump() holds a reference).
    m_cancelled = true;
    // With m_cancelled set, close() also sends the TLS goodbye if the connection was open.
    // Completions still pending are posted and run without this object.
    close(kCancelled);
}

void TlsConnection::setStateHandler(StateHandler handler)
{
    m_stateHandler = std::move(handler);
}

void TlsConnection::start()
{
    if (m_phase != Phase::idle)
        return;
    m_phase = Phase::handshaking;
    const int fd = m_socket.get();
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // Notifiers start enabled, and a socket is writable nearly all the time, so both stay off
    // until watchSocket() knows what to wait for.
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    // The connection owns the notifiers; a strong reference in their handler would form a cycle
    // and keep it alive forever.
    const auto onActivity = [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->pump();
    };
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, onActivity);
    QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, onActivity);
    schedulePump();
}

void TlsConnection::receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion)
{
    // One receive may be outstanding at a time. A refusal also arrives through the event loop, so
    // the completion never runs inside receive().
    if (m_phase == Phase::closed || m_receive || maximum < 1 || minimum > maximum) {
        const QString reason = m_phase == Phase::closed ? kCancelled : QStringLiteral("Invalid receive request.");
        post([completion = std::move(completion), reason] { completion({}, false, TessalError{reason}); });
        return;
    }
    // A minimum of 0 or less becomes 1, so an empty chunk without an error can only mean the end
    // of the stream. Before start() the request just waits.
    m_receive = PendingReceive{qMax<qsizetype>(minimum, 1), maximum, {}, std::move(completion)};
    schedulePump();
}

void TlsConnection::send(QByteArray frame, SendCompletion completion)
{
    if (m_phase == Phase::closed) {
        post([completion = std::move(completion)] { completion(TessalError{kCancelled}); });
        return;
    }
    // Frames may be queued before the handshake is done; they go out in order once the phase is
    // open.
    m_sends.push_back({std::move(frame), 0, std::move(completion)});
    schedulePump();
}

void TlsConnection::cancel()
{
    if (m_cancelled)
        return;
    // Set before close(), which reads it to decide on the goodbye. It also silences state reports
    // already posted, while pending completions still run with the cancelled error.
    m_cancelled = true;
    close(kCancelled);
}

int TlsConnection::verifyCertificate(X509_STORE_CTX* store, void*)
{
    const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* connection = ssl ? static_cast<TlsConnection*>(SSL_get_app_data(ssl)) : nullptr;
    if (connection && connection->checkClient(store))
        return 1;
    // Gives the refusal a definite verification error; returning 0 makes the handshake fail.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

bool TlsConnection::checkClient(X509_STORE_CTX* store)
{
    // One decision per handshake; the context allows no renegotiation or
    // post-handshake authentication, so a second call is never legitimate.
    if (m_verified || m_cancelled)
        return false;
    // Set before the verifier is asked, so a refusal uses up the one decision as well.
    m_verified = true;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf)
        return false;
    // The leaf always comes first. The peer's list normally contains it too, so it is skipped
    // there: leaf, A, B sent gives leaf, A, B and not the leaf twice.
    QList<QByteArray> chain{certificateDer(leaf)};
    if (const STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* certificate = sk_X509_value(sent, i);
            if (X509_cmp(certificate, leaf) != 0)
                chain.append(certificateDer(certificate));
        }
    }
    // A single empty encoding refuses the whole chain, so the verifier is never shown a partial
    // one.
    if (chain.contains(QByteArray()))
        return false;
    const VerifyClient verify = m_verifyClient;
    const bool accepted = verify && verify(this, chain);
    // The verifier may call cancel() on this connection; its approval then no longer counts.
    return accepted && !m_cancelled;
}

void TlsConnection::schedulePump()
{
    // Several requests in one turn of the event loop share one pump. In the idle phase nothing is
    // queued, because start() schedules the first pump itself.
    if (m_pumpScheduled || m_phase == Phase::idle || m_phase == Phase::closed)
        return;
    m_pumpScheduled = true;
    post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            // Cleared before pumping, so that work requested during the pump can schedule another.
            self->m_pumpScheduled = false;
            self->pump();
        }
    });
}

void TlsConnection::pump()
{
    // Handlers run from here may drop the last outside reference.
    const auto keepAlive = shared_from_this();
    if (m_phase == Phase::handshaking)
        continueHandshake();
    // Not an else branch: a handshake that has just finished goes straight on to the frames and
    // the receive that were waiting.
    if (m_phase == Phase::open) {
        writePending();
        if (m_phase == Phase::open)
            readPending();
    }
    // The verifier cancelled in the middle of an OpenSSL call; that call has returned by now, so
    // the SSL and the socket can go.
    if (m_releaseDeferred) {
        m_releaseDeferred = false;
        release();
    }
    watchSocket();
}

template <typename Call>
int TlsConnection::callOpenSsl(Call call)
{
    // SSL_get_error() looks at the thread's error queue, so entries left by other calls would
    // distort its answer. Zeroing errno lets 0 mean that no system error occurred.
    ERR_clear_error();
    errno = 0;
    // While this is set, release() puts off freeing the SSL that is still on the call stack.
    m_insideOpenSsl = true;
    const int result = call(m_ssl.get());
    m_insideOpenSsl = false;
    return result;
}

void TlsConnection::continueHandshake()
{
    const int result = callOpenSsl([](SSL* ssl) { return SSL_do_handshake(ssl); });
    const int savedErrno = errno;
    // The verifier cancelled during the call; close() has already settled everything, so there is
    // no failure to report.
    if (m_cancelled)
        return;
    if (result == 1) {
        m_handshakeWants = 0;
        m_phase = Phase::open;
        reportState(State::ready, std::nullopt);
        return;
    }
    const int error = SSL_get_error(m_ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        m_handshakeWants = error;
        return;
    }
    const bool peerClosed = error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0)
        || ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    fail(QStringLiteral("TLS handshake failed: %1")
             .arg(peerClosed ? kPeerClosedDuringHandshake : failureText(error, savedErrno)));
}

void TlsConnection::writePending()
{
    m_writeWants = 0;
    while (!m_sends.empty()) {
        PendingSend& next = m_sends.front();
        const qsizetype remaining = next.frame.size() - next.written;
        size_t written = 0;
        // An empty frame counts as written without a call to OpenSSL, and its completion still
        // runs in turn.
        const int result = remaining == 0 ? 1 : callOpenSsl([&](SSL* ssl) {
            return SSL_write_ex(ssl, next.frame.constData() + next.written, size_t(remaining), &written);
        });
        const int savedErrno = errno;
        if (result == 1) {
            // A partial write continues where it stopped: with 60 of 100 bytes written, the next
            // round offers the remaining 40.
            next.written += qsizetype(written);
            if (next.written == next.frame.size()) {
                post([completion = std::move(next.completion)] { completion(std::nullopt); });
                m_sends.pop_front();
            }
            continue;
        }
        const int error = SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // The frame stays at the front with its offset unchanged, because OpenSSL expects the
            // retry to repeat the same write.
            m_writeWants = error;
            return;
        }
        // The frame that failed says why first; the read and the other
        // frames learn of it after, from the close.
        const QString description = QStringLiteral("Sending failed: %1").arg(failureText(error, savedErrno));
        post([completion = std::move(next.completion), description] { completion(TessalError{description}); });
        // Removed before fail(), whose close() would otherwise complete this frame a second time.
        m_sends.pop_front();
        fail(description);
        return;
    }
}

void TlsConnection::readPending()
{
    m_readWants = 0;
    while (m_receive) {
        if (m_peerClosed) {
            // At the end of the stream the chunk may be shorter than the minimum. Later receives
            // get here at once, with an empty chunk marked complete.
            completeReceive(std::exchange(m_receive->chunk, {}), true, std::nullopt);
            return;
        }
        PendingReceive& pending = *m_receive;
        const qsizetype have = pending.chunk.size();
        // Grown to the maximum to give OpenSSL room, then cut back to the bytes that really
        // arrived. With minimum 4 and maximum 10, a first read of 3 goes round again with room for
        // 7; 5 more make 8 and complete the receive.
        pending.chunk.resize(pending.maximum);
        size_t read = 0;
        const int result = callOpenSsl([&](SSL* ssl) {
            return SSL_read_ex(ssl, pending.chunk.data() + have, size_t(pending.maximum - have), &read);
        });
        const int savedErrno = errno;
        pending.chunk.resize(have + (result == 1 ? qsizetype(read) : 0));
        if (result == 1) {
            if (pending.chunk.size() >= pending.minimum)
                completeReceive(std::exchange(pending.chunk, {}), false, std::nullopt);
            continue;
        }
        const int error = SSL_get_error(m_ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            m_readWants = error;
            return;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            // close_notify: a clean end of the client's stream.
            m_peerClosed = true;
            // Back to the top of the loop, which delivers whatever was gathered before the end.
            continue;
        }
        fail(QStringLiteral("Receiving failed: %1").arg(failureText(error, savedErrno)));
        return;
    }
}

void TlsConnection::watchSocket()
{
    if (!m_readNotifier || !m_writeNotifier)
        return;
    bool read = false;
    bool write = false;
    // Either direction can wait for either event, since TLS may have to read before it can write;
    // the notifiers follow what OpenSSL asked for, not the kind of request.
    const auto want = [&](int wants) {
        read = read || wants == SSL_ERROR_WANT_READ;
        write = write || wants == SSL_ERROR_WANT_WRITE;
    };
    if (m_phase == Phase::handshaking)
        want(m_handshakeWants);
    // A wait counts only while its request is pending. Otherwise unread data would keep firing the
    // read notifier with nobody to take it.
    if (m_phase == Phase::open) {
        if (m_receive)
            want(m_readWants);
        if (!m_sends.empty())
            want(m_writeWants);
    }
    m_readNotifier->setEnabled(read);
    m_writeNotifier->setEnabled(write);
}

void TlsConnection::fail(const QString& description)
{
    if (m_phase == Phase::closed)
        return;
    // Closing first posts the pending completions ahead of the failed state, so owners see them in
    // that order.
    close(description);
    reportState(State::failed, TessalError{description});
}

void TlsConnection::close(const QString& description)
{
    if (m_phase == Phase::closed)
        return;
    const bool wasOpen = m_phase == Phase::open;
    m_phase = Phase::closed;
    if (m_receive)
        completeReceive({}, false, TessalError{description});
    for (PendingSend& pending : m_sends)
        post([completion = std::move(pending.completion), description] { completion(TessalError{description}); });
    m_sends.clear();
    // Only a deliberate end of an open connection says goodbye: SSL_shutdown() must not follow a
    // fatal error, nor be called from within another OpenSSL call.
    if (wasOpen && m_cancelled && m_ssl && !m_insideOpenSsl) {
        // Tell the client the stream ended on purpose; best effort, never waits.
        callOpenSsl([](SSL* ssl) { return SSL_shutdown(ssl); });
        ERR_clear_error();
    }
    release();
}

void TlsConnection::release()
{
    if (m_insideOpenSsl) {
        m_releaseDeferred = true;
        return;
    }
    // Notifiers go before the descriptor they watch.
    m_readNotifier.reset();
    m_writeNotifier.reset();
    // Frees the BIO along with the SSL. The BIO does not close the descriptor, so the socket is
    // closed separately, after its last user.
    m_ssl.reset();
    m_socket.reset();
}

void TlsConnection::reportState(State state, std::optional<TessalError> error)
{
    post([weak = weak_from_this(), state, error = std::move(error)] {
        const auto self = weak.lock();
        if (!self || self->m_cancelled || !self->m_stateHandler)
            return;
        // Copied so that the handler can replace itself through setStateHandler() while it is
        // running.
        const StateHandler handler = self->m_stateHandler;
        handler(state, error);
    });
}

void TlsConnection::completeReceive(QByteArray chunk, bool isComplete, std::optional<TessalError> error)
{
    post([completion = std::move(m_receive->completion), chunk = std::move(chunk), isComplete,
          error = std::move(error)] { completion(chunk, isComplete, error); });
    // Cleared now, before the posted completion runs, so the completion can ask for the next chunk
    // straight away.
    m_receive.reset();
}
