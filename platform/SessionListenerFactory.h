#pragma once

#include "common/Result.h"
#include "identity/DeviceIdentity.h"
#include "platform/SessionListener.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

// What a secure session listener is made of.
struct SecureListenerParameters {
    // The one local address to bind (no wildcard), and the port.
    QString address;
    quint16 port = 0;
    // This computer's TLS identity.
    DeviceIdentity identity;
    // Idle time before TCP keepalive probes start.
    int keepAliveIdleSeconds = 10;
    // Decides on a client's certificate chain (DER, leaf first) during the
    // TLS handshake, on the main thread; true lets the handshake go on. Called
    // once per handshake, with the connection it belongs to; it may cancel that
    // connection.
    std::function<bool(SessionConnection* connection, const QList<QByteArray>& chain)> verifyClient;
};

// Creates listeners: TLS 1.3 only, no session tickets or resumption, client
// certificate required and judged by verifyClient alone (no certificate
// authority, no dates).
class SessionListenerFactory {
public:
    virtual ~SessionListenerFactory() = default;

    // Fails with a user-facing description when the listener cannot be made.
    virtual Result<std::unique_ptr<SessionListener>> createListener(SecureListenerParameters parameters) = 0;
};
