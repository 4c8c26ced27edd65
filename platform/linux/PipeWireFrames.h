#pragma once

#include "common/Result.h"
#include "platform/Nv12Buffer.h"
#include "platform/linux/ChangedRowsConverter.h"
#include "platform/linux/UniqueFd.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstAppSink GstAppSink;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;

// Reads the pictures of one PipeWire video node (a compositor's screen cast,
// on the user's PipeWire or on a remote a portal opened for this process)
// and converts each to video-range NV12 in a pool of buffers: GStreamer's
// pipewiresrc, a caps filter for the 32-bit RGB formats mutter sends, and an
// appsink whose streaming thread converts only the rows that changed
// (ChangedRowsConverter); a picture without a change is not delivered.
// Pictures come at most maximumFramesPerSecond: one that comes sooner waits,
// so the last change on the screen is never lost. The compositor's memory is
// let go as soon as a picture is converted.
//
// Created and used on the main thread; the handlers run there, never from
// inside a call of this object. A picture smaller than the one asked for, an
// error of the pipeline or the end of the node ends the reading with a text
// (the failure handler, at most once).
class PipeWireFrames final : public QObject {
    Q_OBJECT

public:
    using PictureHandler = std::function<void(std::shared_ptr<const Nv12Buffer> picture)>;
    using FailureHandler = std::function<void(const QString& description)>;

    // Reads from `remote`, a portal's PipeWire connection, or from the
    // user's PipeWire when it is not valid.
    PipeWireFrames(quint32 node, QSize size, int maximumFramesPerSecond, int queueDepth, UniqueFd remote = {},
                   QObject* parent = nullptr);
    ~PipeWireFrames() override;

    void setPictureHandler(PictureHandler handler) { m_pictureHandler = std::move(handler); }
    void setFailureHandler(FailureHandler handler) { m_failureHandler = std::move(handler); }

    Result<void> start();
    // Stops the pipeline; no handler runs afterwards.
    void stop();

private:
    // Streaming thread.
    static int onNewSample(GstAppSink* sink, void* self);
    static int onBusMessage(GstBus* bus, GstMessage* message, void* self);
    void convert(GstAppSink* sink);

    // Main thread.
    void fail(const QString& description);

    const quint32 m_node;
    // Kept open while the pipeline may use it.
    UniqueFd m_remote;
    const QSize m_size;
    const std::chrono::nanoseconds m_interval;
    Nv12BufferPool m_pool;
    GstElement* m_pipeline = nullptr;
    PictureHandler m_pictureHandler;
    FailureHandler m_failureHandler;
    bool m_stopped = false;
    // Streaming thread: when the last picture was taken, and the conversion.
    std::chrono::steady_clock::time_point m_lastPicture;
    ChangedRowsConverter m_converter;
    // Set by the streaming thread once it reported a failure, so it reports one.
    std::atomic_bool m_failureReported = false;
};
