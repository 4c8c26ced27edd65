#pragma once

#include "common/Result.h"
#include "platform/Nv12Buffer.h"
#include "platform/linux/UniqueFd.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// Copies the pictures of one output of a wlroots compositor with its screen
// copying protocol (zwlr_screencopy_manager_v1), on a thread and a Wayland
// connection of its own, into shared memory, and converts each to
// video-range NV12 in a pool of buffers. The first copy is a plain one; after
// it every copy waits for the compositor to say what changed, and only the
// changed rows are converted. Such a copy waits at most kDamageDeadline: the
// compositor tells a change made just before the copy was asked for only with
// its next frame, which a still screen never makes, so a plain copy then
// looks for it by comparing rows; a still screen sends no picture. Copies
// are asked for at most maximumFramesPerSecond.
//
// A compositor that says nothing for kQuietLimit is asked whether it still
// answers (a still screen and a hung compositor look the same otherwise);
// one that does not answer, one that goes away and an output that is removed
// end the copying with a text (the failure handler, at most once).
//
// Created and used on the main thread; the handlers and the start's
// completion run there, never from inside a call of this object.
class ScreencopyFrames final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kQuietLimit{5000};
    // How long a copy waits for a change before a plain copy looks instead.
    static constexpr std::chrono::milliseconds kDamageDeadline{250};

    using PictureHandler = std::function<void(std::shared_ptr<const Nv12Buffer> picture)>;
    using FailureHandler = std::function<void(const QString& description)>;
    using Completion = std::function<void(const Result<void>& result)>;

    ScreencopyFrames(QString output, QSize size, int maximumFramesPerSecond, int queueDepth, bool showsCursor,
                     QObject* parent = nullptr);
    ~ScreencopyFrames() override;

    void setPictureHandler(PictureHandler handler) { m_pictureHandler = std::move(handler); }
    void setFailureHandler(FailureHandler handler) { m_failureHandler = std::move(handler); }

    // Connects and finds the output on the copying thread; `done` runs once
    // that has worked or failed, and then the pictures follow.
    void start(Completion done);
    // Ends the copying thread; no handler or completion runs afterwards.
    void stop();

private:
    class Copier;

    // Copying thread.
    void run();
    void report(std::function<void()> call);

    // Main thread.
    void fail(const QString& description);

    const QString m_output;
    const QSize m_size;
    const std::chrono::nanoseconds m_interval;
    const bool m_showsCursor;
    Nv12BufferPool m_pool;
    PictureHandler m_pictureHandler;
    FailureHandler m_failureHandler;
    Completion m_startCompletion;
    bool m_stopped = false;
    UniqueFd m_wake;
    std::atomic_bool m_stopping = false;
    std::thread m_thread;
};
