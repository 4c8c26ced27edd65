#pragma once

#include "platform/SessionConnection.h"

#include <QList>

#include <utility>

// A connection driven by the test: it records the frames handed to it and
// completes them, reports states and delivers received chunks only when the
// test says so, as a stalled or slow network would.
class FakeSessionConnection final : public SessionConnection {
public:
    struct PendingFrame {
        QByteArray frame;
        SendCompletion completion;
    };

    void setStateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
    void start() override { started = true; }

    void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) override
    {
        receiveMinimum = minimum;
        receiveMaximum = maximum;
        pendingReceive = std::move(completion);
    }

    void send(QByteArray frame, SendCompletion completion) override
    {
        sentFrames.append(frame);
        pending.append({std::move(frame), std::move(completion)});
    }

    QString peerAddress() const override { return address; }
    void cancel() override { cancelled = true; }

    // Completes the oldest pending frame, with an error if one is given.
    void completeNext(std::optional<TessalError> error = std::nullopt)
    {
        PendingFrame next = pending.takeFirst();
        next.completion(std::move(error));
    }

    // Through a copy: the handler may replace itself.
    void report(State state, std::optional<TessalError> error = std::nullopt)
    {
        const StateHandler handler = stateHandler;
        handler(state, std::move(error));
    }

    // Completes the outstanding receive.
    void deliver(QByteArray chunk, bool isComplete = false, std::optional<TessalError> error = std::nullopt)
    {
        ReceiveCompletion completion = std::exchange(pendingReceive, nullptr);
        completion(std::move(chunk), isComplete, std::move(error));
    }

    StateHandler stateHandler;
    ReceiveCompletion pendingReceive;
    qsizetype receiveMinimum = 0;
    qsizetype receiveMaximum = 0;
    QList<QByteArray> sentFrames;
    QList<PendingFrame> pending;
    bool started = false;
    bool cancelled = false;
    // Each connection from its own tailnet address unless the test says otherwise.
    QString address = nextAddress();

private:
    static QString nextAddress()
    {
        static int made = 0;
        ++made;
        return QStringLiteral("100.64.%1.%2").arg(made / 250).arg(made % 250 + 1);
    }
};
