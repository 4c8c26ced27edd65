#pragma once

#include "common/TessalError.h"

#include <QByteArray>

#include <functional>
#include <optional>

// One client connection of the secure session, as the session code sees the
// network stack. Implementations: the TLS connection on Linux, a fake in the
// tests.
//
// Main thread only. Completions are never run from inside the call that
// started them; each runs later on the main thread.
class SessionConnection {
public:
    // Runs once per frame: without an error when the frame was processed,
    // with one when it could not be sent (including after cancel()).
    using SendCompletion = std::function<void(std::optional<TessalError> error)>;

    virtual ~SessionConnection() = default;

    // Takes one complete frame. The completion runs exactly once.
    virtual void send(QByteArray frame, SendCompletion completion) = 0;

    // Closes the connection. Completions of frames still pending run later
    // with an error; the session has stopped listening to them by then.
    virtual void cancel() = 0;
};
