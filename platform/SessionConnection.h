#pragma once

#include "common/TessalError.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// One client connection of the secure session, as the session code sees the
// network stack: a TLS connection on Linux, a fake in the tests.
//
// Main thread only. Handlers and completions never run from inside the call
// that started them; each runs later on the main thread. After cancel() the
// state handler is not called again.
class SessionConnection {
public:
    enum class State {
        // The network path is not usable yet; the error says why.
        waiting,
        // The TLS handshake completed: messages may flow.
        ready,
        // The connection failed for good; the error says why.
        failed,
    };

    using StateHandler = std::function<void(State state, std::optional<TessalError> error)>;
    // chunk may be empty; isComplete is true when the peer closed its side.
    using ReceiveCompletion = std::function<void(QByteArray chunk, bool isComplete, std::optional<TessalError> error)>;
    // Runs once per frame: without an error when the frame was processed,
    // with one when it could not be sent (including after cancel()).
    using SendCompletion = std::function<void(std::optional<TessalError> error)>;

    virtual ~SessionConnection() = default;

    // Installed before start(); replaces any earlier handler.
    virtual void setStateHandler(StateHandler handler) = 0;
    // Begins the TLS handshake.
    virtual void start() = 0;
    // Asks for at least `minimum` and at most `maximum` bytes; one receive
    // outstanding at a time. The completion runs exactly once.
    virtual void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) = 0;
    // Takes one complete frame. The completion runs exactly once.
    virtual void send(QByteArray frame, SendCompletion completion) = 0;
    // The client's IP address as text, as the connection was accepted from it.
    virtual QString peerAddress() const = 0;
    // Closes the connection. A pending receive completes with an error; pending
    // sends complete with an error. The session has stopped listening by then.
    virtual void cancel() = 0;
};
