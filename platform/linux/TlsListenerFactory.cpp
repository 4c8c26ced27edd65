#include "platform/linux/TlsListenerFactory.h"

#include "common/UniqueHandle.h"
#include "platform/linux/SocketBio.h"
#include "platform/linux/TlsConnection.h"
#include "platform/linux/TlsListener.h"

#include <openssl/ssl.h>

namespace {

const QString kInvalidAddress = QStringLiteral("The listening address is not a single IP address.");
const QString kNoIdentity = QStringLiteral("Device identity unavailable.");
const QString kNoTls = QStringLiteral("Could not set up TLS.");

using ContextPointer = UniqueHandle<SSL_CTX, SSL_CTX_free>;

// The server settings every session listener uses.
ContextPointer serverContext()
{
    ContextPointer context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1)
        return nullptr;
    SSL_CTX* raw = context.get();
    // No resumption of any kind: every connection presents its certificate
    // and goes through verifyClient.
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    if (SSL_CTX_set_num_tickets(raw, 0) != 1)
        return nullptr;
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, &TlsConnection::verifyCertificate, nullptr);
    // A frame may go out in pieces as the socket takes them; the connection
    // keeps each frame's bytes unchanged until they are all written.
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

} // namespace

Result<std::unique_ptr<SessionListener>> TlsListenerFactory::createListener(SecureListenerParameters parameters)
{
    if (!TlsListener::isBindableAddress(parameters.address))
        return TessalError{kInvalidAddress};
    ContextPointer context = serverContext();
    SocketBio::Method bioMethod = SocketBio::method();
    if (!context || !bioMethod)
        return TessalError{kNoTls};
    if (!parameters.identity.applyTo(context.get()))
        return TessalError{kNoIdentity};
    return std::unique_ptr<SessionListener>(
        std::make_unique<TlsListener>(std::move(parameters), std::move(context), std::move(bioMethod)));
}
