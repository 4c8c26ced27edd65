#pragma once

#include "platform/SessionListenerFactory.h"

#include <QList>

#include <memory>
#include <utility>

// A listener the test drives through its state, which outlives the listener
// so that a test can still look at (and call) what a dropped listener had.
struct FakeListenerState {
    SessionListener::StateHandler stateHandler;
    SessionListener::ConnectionHandler connectionHandler;
    bool started = false;
    bool cancelled = false;

    void report(SessionListener::State state, int posixError = 0, const QString& description = {})
    {
        stateHandler(state, posixError, description);
    }
};

class FakeSessionListener final : public SessionListener {
public:
    explicit FakeSessionListener(std::shared_ptr<FakeListenerState> state) : m_state(std::move(state)) {}

    void setStateHandler(StateHandler handler) override { m_state->stateHandler = std::move(handler); }
    void setConnectionHandler(ConnectionHandler handler) override { m_state->connectionHandler = std::move(handler); }
    void start() override { m_state->started = true; }
    void cancel() override { m_state->cancelled = true; }

private:
    std::shared_ptr<FakeListenerState> m_state;
};

// Makes fake listeners and keeps the state of every one it made, newest last.
class FakeListenerFactory final : public SessionListenerFactory {
public:
    Result<std::unique_ptr<SessionListener>> createListener(SecureListenerParameters parameters) override
    {
        if (creationFailure)
            return *creationFailure;
        auto state = std::make_shared<FakeListenerState>();
        made.append(state);
        lastParameters = std::move(parameters);
        return std::unique_ptr<SessionListener>(std::make_unique<FakeSessionListener>(state));
    }

    std::shared_ptr<FakeListenerState> latest() const { return made.isEmpty() ? nullptr : made.last(); }

    QList<std::shared_ptr<FakeListenerState>> made;
    SecureListenerParameters lastParameters;
    std::optional<TessalError> creationFailure;
};
