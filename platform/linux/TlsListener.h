#pragma once

#include "common/UniqueHandle.h"
#include "platform/SessionListenerFactory.h"
#include "platform/linux/SocketBio.h"
#include "platform/linux/UniqueFd.h"

#include <QObject>
#include <QSocketNotifier>

#include <memory>

#include <openssl/ssl.h>

// A TCP listener on exactly one local address and port that hands each
// accepted socket, wrapped in a not yet started TlsConnection, to the
// connection handler.
//
// Main thread only. Owned by whoever created it; owns its socket, notifier and
// TLS context (connections keep the context alive by their own reference).
// Reports are queued on the main thread and dropped once the listener is
// cancelled or destroyed.
class TlsListener final : public SessionListener {
public:
    TlsListener(SecureListenerParameters parameters, UniqueHandle<SSL_CTX, SSL_CTX_free> context,
                SocketBio::Method bioMethod);
    ~TlsListener() override;

    // A literal IPv4 or IPv6 address other than a wildcard.
    static bool isBindableAddress(const QString& address);

    void setStateHandler(StateHandler handler) override;
    void setConnectionHandler(ConnectionHandler handler) override;
    void start() override;
    void cancel() override;

private:
    // errno of the failed step, 0 on success.
    int openSocket();
    void acceptPending();
    void prepareAccepted(int fd) const;
    void report(State state, int posixError);

    SecureListenerParameters m_parameters;
    UniqueHandle<SSL_CTX, SSL_CTX_free> m_context;
    SocketBio::Method m_bioMethod;
    StateHandler m_stateHandler;
    ConnectionHandler m_connectionHandler;
    UniqueFd m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Receiver of the queued reports: they die with it.
    std::unique_ptr<QObject> m_guard = std::make_unique<QObject>();
    bool m_started = false;
    bool m_cancelled = false;
};
