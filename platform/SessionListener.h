#pragma once

#include "platform/SessionConnection.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

// A listener for secure session connections bound to one local address: TLS
// 1.3 over TCP on Linux, a fake in the tests.
//
// Main thread only. Handlers run later on the main thread, never from inside
// the call that started the listener. After cancel() no handler is called.
class SessionListener {
public:
    enum class State { ready, failed };

    // posixError is the errno of a failure (EADDRINUSE when the address is
    // in use), description its user-facing text.
    using StateHandler = std::function<void(State state, int posixError, const QString& description)>;
    // A new incoming connection, not yet started: the taker starts it, or
    // cancels it by dropping it.
    using ConnectionHandler = std::function<void(std::shared_ptr<SessionConnection> connection)>;

    virtual ~SessionListener() = default;

    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setConnectionHandler(ConnectionHandler handler) = 0;
    virtual void start() = 0;
    virtual void cancel() = 0;
};
