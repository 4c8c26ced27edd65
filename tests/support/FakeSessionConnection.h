#pragma once

#include "platform/SessionConnection.h"

#include <QList>

#include <utility>

// A connection that records the frames handed to it and completes them only
// when the test says so, as a stalled network would.
class FakeSessionConnection final : public SessionConnection {
public:
    struct PendingFrame {
        QByteArray frame;
        SendCompletion completion;
    };

    void send(QByteArray frame, SendCompletion completion) override
    {
        sentFrames.append(frame);
        pending.append({std::move(frame), std::move(completion)});
    }

    void cancel() override { cancelled = true; }

    // Completes the oldest pending frame, with an error if one is given.
    void completeNext(std::optional<TessalError> error = std::nullopt)
    {
        PendingFrame next = pending.takeFirst();
        next.completion(std::move(error));
    }

    QList<QByteArray> sentFrames;
    QList<PendingFrame> pending;
    bool cancelled = false;
};
