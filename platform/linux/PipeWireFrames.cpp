#include "platform/linux/PipeWireFrames.h"

#include <QMetaObject>
#include <QPointer>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <thread>

namespace {

// The formats mutter's screen casts offer in shared memory; the caps filter
// also keeps pipewiresrc from stalling in negotiation.
constexpr char kPipeline[] = "pipewiresrc name=source path=%1 fd=%2 always-copy=false ! "
                             "video/x-raw,format={BGRx,BGRA} ! "
                             "appsink name=sink max-buffers=1 drop=true sync=false";

} // namespace

PipeWireFrames::PipeWireFrames(quint32 node, QSize size, int maximumFramesPerSecond, int queueDepth, UniqueFd remote,
                               QObject* parent)
    : QObject(parent)
    , m_node(node)
    , m_remote(std::move(remote))
    , m_size(size)
    , m_interval(std::chrono::nanoseconds(1'000'000'000 / std::max(1, maximumFramesPerSecond)))
    , m_pool(size.width(), size.height(), queueDepth)
    , m_converter(size)
{
}

PipeWireFrames::~PipeWireFrames()
{
    stop();
}

Result<void> PipeWireFrames::start()
{
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    m_pipeline = gst_parse_launch(QString::fromLatin1(kPipeline).arg(m_node).arg(m_remote.get()).toUtf8().constData(), &error);
    if (!m_pipeline) {
        const QString detail = error ? QString::fromUtf8(error->message) : QString();
        g_clear_error(&error);
        return TessalError{QStringLiteral("The screen capture could not read PipeWire: ") + detail};
    }
    g_clear_error(&error);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appSink, gpointer self) {
        return GstFlowReturn(onNewSample(appSink, self));
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    GstBus* bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(
        bus, [](GstBus* b, GstMessage* message, gpointer self) { return GstBusSyncReply(onBusMessage(b, message, self)); },
        this, nullptr);
    gst_object_unref(bus);
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        stop();
        return TessalError{QStringLiteral("The screen capture could not read PipeWire.")};
    }
    return {};
}

void PipeWireFrames::stop()
{
    m_stopped = true;
    if (!m_pipeline)
        return;
    // Ends the streaming thread; the callbacks cannot run after this returns.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(std::exchange(m_pipeline, nullptr));
}

int PipeWireFrames::onNewSample(GstAppSink* sink, void* self)
{
    static_cast<PipeWireFrames*>(self)->convert(sink);
    return GST_FLOW_OK;
}

void PipeWireFrames::convert(GstAppSink* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return;
    // A picture sooner than the rate allows waits for its turn; mutter holds
    // the next one meanwhile.
    std::this_thread::sleep_until(m_lastPicture + m_interval);
    GstVideoInfo info;
    GstVideoFrame frame;
    std::shared_ptr<Nv12Buffer> picture;
    QString failure;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        // The size asked for may be a pixel short of the monitor's: the rest is cut off.
        if (GST_VIDEO_INFO_WIDTH(&info) < m_size.width() || GST_VIDEO_INFO_HEIGHT(&info) < m_size.height()) {
            failure = QStringLiteral("The display changed its size during the capture.");
        } else if ((picture = m_pool.acquireWaiting())
                   && gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            if (!m_converter.convert(static_cast<const quint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                     GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), picture))
                picture.reset();
            gst_video_frame_unmap(&frame);
        } else {
            picture.reset();
        }
    }
    gst_sample_unref(sample);
    if (!failure.isEmpty() && !m_failureReported.exchange(true)) {
        QMetaObject::invokeMethod(this, [self = QPointer(this), failure] { if (self) self->fail(failure); },
                                  Qt::QueuedConnection);
        return;
    }
    if (!picture)
        return;
    m_lastPicture = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(
        this,
        [self = QPointer(this), picture = std::shared_ptr<const Nv12Buffer>(std::move(picture))] {
            if (self && !self->m_stopped && self->m_pictureHandler)
                self->m_pictureHandler(picture);
        },
        Qt::QueuedConnection);
}

int PipeWireFrames::onBusMessage(GstBus*, GstMessage* message, void* self)
{
    auto* frames = static_cast<PipeWireFrames*>(self);
    QString failure;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        failure = QStringLiteral("The screen capture's PipeWire stream failed: ")
                  + QString::fromUtf8(error ? error->message : "unknown error");
        g_clear_error(&error);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        failure = QStringLiteral("The screen capture's PipeWire stream ended.");
    }
    if (!failure.isEmpty() && !frames->m_failureReported.exchange(true)) {
        QMetaObject::invokeMethod(frames, [self = QPointer(frames), failure] { if (self) self->fail(failure); },
                                  Qt::QueuedConnection);
    }
    // Dropped messages are freed by the bus.
    return GST_BUS_DROP;
}

void PipeWireFrames::fail(const QString& description)
{
    if (m_stopped)
        return;
    FailureHandler handler = m_failureHandler;
    stop();
    if (handler)
        handler(description);
}
