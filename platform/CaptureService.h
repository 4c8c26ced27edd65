#pragma once

#include "common/DesktopBackend.h"
#include "common/Result.h"
#include "platform/Nv12Buffer.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// One display that can be captured, as the capture service lists it.
struct CaptureDisplay {
    quint32 id = 0;
    // Size in points; pointPixelScale pixels make one point.
    qint64 width = 0;
    qint64 height = 0;
    double pointPixelScale = 1.0;
    // What the desktop calls the monitor ("DELL U2720Q"), cleaned by
    // displayNameFrom(); empty when it gives no name.
    QString name;
    // The port it is plugged into ("DP-1"), which tells apart two monitors
    // of one model; empty when the desktop does not say.
    QString connector;

    bool operator==(const CaptureDisplay&) const = default;
};

// What a stream is asked to produce: NV12 video range at most
// maximumFramesPerSecond, with at most queueDepth buffers in flight.
struct CaptureStreamConfiguration {
    int width = 0;
    int height = 0;
    int maximumFramesPerSecond = 60;
    int queueDepth = 3;
    bool showsCursor = true;
    // The process whose windows never appear in the picture; a service that
    // cannot see behind them paints them black.
    std::optional<qint64> excludedProcessID;
};

// The state of the picture a sample reports: `complete` carries a new
// picture; `idle` means nothing changed since the last one.
enum class CaptureFrameStatus { complete, idle, blank, suspended, started, stopped };

// One delivery of a stream. A service may report a sample without a status
// or without a buffer; the consumer decides what counts as a frame.
struct CaptureSample {
    std::optional<CaptureFrameStatus> status;
    std::shared_ptr<const Nv12Buffer> buffer;
};

// The capture of one display.
//
// Main thread only; every handler and completion runs later on the main
// thread, never from inside the call that caused it. start() and stop() call
// their completion exactly once; stop() may be called while the start is
// still running and more than once. The stopped handler runs only when the
// stream ends by itself after a successful start. A stream drops each
// completion once it has called it, so a completion may hold the stream
// alive until then; and a handler or completion may drop the caller's last
// reference to the stream it was called by.
class CaptureStream {
public:
    using SampleHandler = std::function<void(const CaptureSample& sample)>;
    using StoppedHandler = std::function<void(const QString& description)>;
    using Completion = std::function<void(const Result<void>& result)>;

    virtual ~CaptureStream() = default;

    virtual void setSampleHandler(SampleHandler handler) = 0;
    virtual void setStoppedHandler(StoppedHandler handler) = 0;
    virtual void start(Completion done) = 0;
    // No sample is delivered once stop() has been called.
    virtual void stop(Completion done) = 0;
    // The next grab delivers a complete picture even if nothing changed, so
    // that a viewer who arrives at a still screen gets one. Safe at any time;
    // does nothing before start() or after stop().
    virtual void requestFrame() = 0;
};

// The operating system's display-capture service: X11 on Linux, a fake in
// the tests.
//
// Main thread only; loadDisplays() completes later on the main thread.
class CaptureService {
public:
    using DisplaysCompletion = std::function<void(const Result<QList<CaptureDisplay>>& displays)>;
    using ConsentHandler = std::function<void(bool waiting)>;

    virtual ~CaptureService() = default;

    // The desktop whose screen this service captures.
    virtual DesktopBackend desktop() const = 0;
    // Whether this program may capture the screen; never asks the user.
    virtual bool screenRecordingAllowed() = 0;
    virtual void loadDisplays(DisplaysCompletion done) = 0;
    // A stream that is not started yet; fails when the display cannot be
    // captured with this configuration.
    virtual Result<std::shared_ptr<CaptureStream>> createStream(const CaptureDisplay& display,
                                                                const CaptureStreamConfiguration& configuration)
        = 0;
    // Told when a listing or a start waits for the user's answer to the
    // desktop's question on this computer, and when it no longer does. Only
    // a desktop that asks ever calls it.
    virtual void setConsentHandler(ConsentHandler handler) { static_cast<void>(handler); }
};
