#pragma once

#include "platform/SessionListenerFactory.h"

// Makes TlsListeners on OpenSSL: each listener gets its own TLS context with
// this computer's identity, TLS 1.3 only, no tickets and no session cache, and
// a client certificate required and judged by verifyClient alone.
//
// Main thread only; stateless, so one factory may make any number of listeners.
class TlsListenerFactory final : public SessionListenerFactory {
public:
    Result<std::unique_ptr<SessionListener>> createListener(SecureListenerParameters parameters) override;
};
