#pragma once

#include "common/UniqueHandle.h"
#include "platform/SessionConnection.h"
#include "platform/linux/SocketBio.h"
#include "platform/linux/UniqueFd.h"

#include <QList>
#include <QSocketNotifier>

#include <deque>
#include <memory>

#include <openssl/ssl.h>

// The server side of one TLS 1.3 client connection on an accepted
// non-blocking socket, driven by socket notifiers on the main thread.
//
// Made by TlsListener and shared with whoever takes it; its own queued work
// holds it weakly. It owns the socket, the TLS object and the notifiers; all
// are released on failure, on cancel() or when the last owner lets go.
// Completions are queued in the order the events happened: a receive or send
// that fails completes before the `failed` state is reported.
class TlsConnection final : public SessionConnection, public std::enable_shared_from_this<TlsConnection> {
    struct Token {};

public:
    using VerifyClient = std::function<bool(SessionConnection* connection, const QList<QByteArray>& chain)>;

    // Binds a new TLS object of context to the socket; null when OpenSSL
    // cannot make one.
    static std::shared_ptr<TlsConnection> create(UniqueFd socket, QString peerAddress, SSL_CTX* context,
                                                 SocketBio::Method bioMethod, VerifyClient verifyClient);
    TlsConnection(Token, UniqueFd socket, QString peerAddress, SocketBio::Method bioMethod, VerifyClient verifyClient);
    ~TlsConnection() override;

    void setStateHandler(StateHandler handler) override;
    void start() override;
    void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) override;
    void send(QByteArray frame, SendCompletion completion) override;
    QString peerAddress() const override { return m_peerAddress; }
    void cancel() override;

    // The context's whole certificate check (installed with
    // SSL_CTX_set_cert_verify_callback): OpenSSL's own chain verification
    // never runs, so its verdict on issuers and dates cannot leak through.
    static int verifyCertificate(X509_STORE_CTX* store, void* unused);

private:
    enum class Phase { idle, handshaking, open, closed };

    struct PendingSend {
        QByteArray frame;
        qsizetype written = 0;
        SendCompletion completion;
    };

    struct PendingReceive {
        qsizetype minimum = 0;
        qsizetype maximum = 0;
        QByteArray chunk;
        ReceiveCompletion completion;
    };

    bool checkClient(X509_STORE_CTX* store);
    void schedulePump();
    void pump();
    void continueHandshake();
    void writePending();
    void readPending();
    void watchSocket();
    // Calls into OpenSSL with a clean error queue; cancel() from inside the
    // call (verifyClient) must not free the TLS object under it.
    template <typename Call>
    int callOpenSsl(Call call);
    void fail(const QString& description);
    void close(const QString& description);
    void release();
    void reportState(State state, std::optional<TessalError> error);
    void completeReceive(QByteArray chunk, bool isComplete, std::optional<TessalError> error);

    UniqueFd m_socket;
    const QString m_peerAddress;
    // Declared before m_ssl: the BIO inside the TLS object uses the table.
    SocketBio::Method m_bioMethod;
    UniqueHandle<SSL, SSL_free> m_ssl;
    VerifyClient m_verifyClient;
    StateHandler m_stateHandler;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    Phase m_phase = Phase::idle;
    std::optional<PendingReceive> m_receive;
    std::deque<PendingSend> m_sends;
    // What the latest handshake, read and write step waits for (SSL_ERROR_WANT_*), 0 for nothing.
    int m_handshakeWants = 0;
    int m_readWants = 0;
    int m_writeWants = 0;
    bool m_peerClosed = false;
    bool m_verified = false;
    bool m_cancelled = false;
    bool m_insideOpenSsl = false;
    bool m_releaseDeferred = false;
    bool m_pumpScheduled = false;
};
