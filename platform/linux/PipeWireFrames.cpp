#include "platform/linux/PipeWireFrames.h"

#include "platform/linux/CursorMetadata.h"

#include <QMetaObject>
#include <QPointer>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <thread>

namespace {

// The formats compositors' screen casts offer in shared memory.
constexpr std::array kFormats{SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA};
// Damaged regions a buffer may carry; more are merged by the compositor.
constexpr int kDamageRegions = 16;
// The pod of a parameter set fits in this much.
constexpr size_t kParameterBytes = 1024;

// The band of rows the buffer's damage covers, within `height` rows; nothing
// when the compositor tells no damage (no metadata, or none filled in), so
// that the rows are compared instead.
std::optional<RowBand> damagedRows(spa_buffer* buffer, int height)
{
    spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    if (!meta)
        return std::nullopt;
    RowBand band{height, 0};
    const auto* end = static_cast<const spa_meta_region*>(spa_meta_end(meta));
    for (auto* region = static_cast<const spa_meta_region*>(spa_meta_first(meta)); region + 1 <= end; ++region) {
        if (!spa_meta_region_is_valid(region))
            break;
        band.first = std::min(band.first, std::max(0, region->region.position.y));
        band.end = std::max(band.end, std::min(height, int(region->region.position.y + region->region.size.height)));
    }
    if (band.first >= band.end)
        return std::nullopt;
    return band;
}

// The picture of `size` in a buffer of the stream, and its row stride: the
// chunk's, or that of rows of `sourceWidth` pixels when the chunk gives none.
// Nothing when the buffer carries no whole picture: mutter's buffers that
// tell only where the cursor went have no data in their chunk, a damaged one
// is marked so.
const quint8* pixelsOf(pw_buffer* buffer, QSize size, int sourceWidth, int& stride)
{
    const spa_data& data = buffer->buffer->datas[0];
    const spa_chunk* chunk = data.chunk;
    stride = chunk->stride > 0 ? chunk->stride : sourceWidth * 4;
    const size_t needed = size_t(stride) * size_t(size.height() - 1) + size_t(size.width()) * 4;
    if (!data.data || chunk->size < needed || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)
        || size_t(chunk->offset) + needed > data.maxsize)
        return nullptr;
    return static_cast<const quint8*>(data.data) + chunk->offset;
}

} // namespace

struct PipeWireFrames::Hooks {
    spa_hook stream{};
    spa_hook core{};
    pw_stream_events streamEvents{};
    pw_core_events coreEvents{};

    static void onParamChanged(void* self, uint32_t id, const spa_pod* param)
    {
        if (id == SPA_PARAM_Format && param)
            static_cast<PipeWireFrames*>(self)->formatChanged(param);
    }
    static void onProcess(void* self) { static_cast<PipeWireFrames*>(self)->process(); }
    // A buffer taken away (a new format) is no longer ours to give back.
    static void onRemoveBuffer(void* self, pw_buffer* buffer)
    {
        auto* frames = static_cast<PipeWireFrames*>(self);
        if (frames->m_held == buffer)
            frames->m_held = nullptr;
    }
    static void onStateChanged(void* self, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto* frames = static_cast<PipeWireFrames*>(self);
        if (state == PW_STREAM_STATE_ERROR)
            frames->streamFailed(QStringLiteral("The screen capture's PipeWire stream failed: ")
                                 + QString::fromUtf8(error ? error : "unknown error"));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            frames->streamFailed(QStringLiteral("The screen capture's PipeWire stream ended."));
    }
    // PipeWire itself went away (or refused us): the stream cannot go on.
    static void onCoreError(void* self, uint32_t id, int, int, const char*)
    {
        if (id == PW_ID_CORE)
            static_cast<PipeWireFrames*>(self)->streamFailed(QStringLiteral("The screen capture's PipeWire stream ended."));
    }
};

PipeWireFrames::PipeWireFrames(quint32 node, QSize size, int maximumFramesPerSecond, int queueDepth, bool drawsCursor,
                               UniqueFd remote, QObject* parent)
    : QObject(parent)
    , m_node(node)
    , m_size(size)
    , m_drawsCursor(drawsCursor)
    , m_interval(std::chrono::nanoseconds(1'000'000'000 / std::max(1, maximumFramesPerSecond)))
    , m_remote(std::move(remote))
    , m_pool(size.width(), size.height(), queueDepth)
    , m_hooks(std::make_unique<Hooks>())
    , m_converter(size)
    , m_damage{size.height(), 0}
{
}

PipeWireFrames::~PipeWireFrames()
{
    stop();
}

Result<void> PipeWireFrames::start()
{
    pw_init(nullptr, nullptr);
    const auto failed = [this](const char* what) {
        stop();
        return TessalError{QStringLiteral("The screen capture could not read PipeWire: ") + QString::fromLatin1(what)};
    };
    m_loop = pw_thread_loop_new("tessal-capture", nullptr);
    if (!m_loop)
        return failed("no thread");
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    if (!m_context)
        return failed("no context");
    if (pw_thread_loop_start(m_loop) < 0)
        return failed("no thread");

    pw_thread_loop_lock(m_loop);
    // PipeWire takes the descriptor it is given; ours stays open for the next.
    m_core = m_remote ? pw_context_connect_fd(m_context, fcntl(m_remote.get(), F_DUPFD_CLOEXEC, 3), nullptr, 0)
                      : pw_context_connect(m_context, nullptr, 0);
    if (!m_core) {
        pw_thread_loop_unlock(m_loop);
        return failed("no connection");
    }
    m_hooks->coreEvents.version = PW_VERSION_CORE_EVENTS;
    m_hooks->coreEvents.error = &Hooks::onCoreError;
    pw_core_add_listener(m_core, &m_hooks->core, &m_hooks->coreEvents, this);
    m_stream = pw_stream_new(m_core, "Tessal Host capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!m_stream) {
        pw_thread_loop_unlock(m_loop);
        return failed("no stream");
    }
    m_hooks->streamEvents.version = PW_VERSION_STREAM_EVENTS;
    m_hooks->streamEvents.state_changed = &Hooks::onStateChanged;
    m_hooks->streamEvents.param_changed = &Hooks::onParamChanged;
    m_hooks->streamEvents.process = &Hooks::onProcess;
    m_hooks->streamEvents.remove_buffer = &Hooks::onRemoveBuffer;
    pw_stream_add_listener(m_stream, &m_hooks->stream, &m_hooks->streamEvents, this);

    // Any size at least the one asked for (the rest is cut off), any rate.
    std::array<uint8_t, kParameterBytes> bytes{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes.data(), uint32_t(bytes.size()));
    const spa_rectangle wanted{uint32_t(m_size.width()), uint32_t(m_size.height())};
    const spa_rectangle largest{16384, 16384};
    // A rate of 0/1: pictures come when the screen changes.
    const spa_fraction variable{0, 1};
    const spa_fraction fastest{1000, 1};
    std::array<const spa_pod*, kFormats.size()> formats{};
    for (size_t i = 0; i < kFormats.size(); ++i) {
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(kFormats[i]),
                            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&wanted, &wanted, &largest),
                            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&fastest, &variable, &fastest), 0);
        formats[i] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    }
    const int connected = pw_stream_connect(
        m_stream, PW_DIRECTION_INPUT, m_node,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), formats.data(),
        uint32_t(formats.size()));
    pw_thread_loop_unlock(m_loop);
    if (connected < 0)
        return failed("the stream was refused");
    return {};
}

void PipeWireFrames::stop()
{
    m_stopped = true;
    if (!m_loop)
        return;
    // Ends the stream's thread; no callback runs after this.
    pw_thread_loop_stop(m_loop);
    if (m_stream)
        pw_stream_destroy(std::exchange(m_stream, nullptr));
    if (m_core)
        pw_core_disconnect(std::exchange(m_core, nullptr));
    if (m_context)
        pw_context_destroy(std::exchange(m_context, nullptr));
    pw_thread_loop_destroy(std::exchange(m_loop, nullptr));
}

// The compositor chose a format: a size too small ends the reading; the
// buffers are asked for in shared memory, with room for damage and, when the
// cursor is drawn here, for the cursor and its largest bitmap.
void PipeWireFrames::formatChanged(const spa_pod* format)
{
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(format, &info) < 0)
        return;
    if (int(info.size.width) < m_size.width() || int(info.size.height) < m_size.height()) {
        streamFailed(QStringLiteral("The display changed its size during the capture."));
        return;
    }
    m_sourceSize = QSize(int(info.size.width), int(info.size.height));
    std::array<uint8_t, kParameterBytes> bytes{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes.data(), uint32_t(bytes.size()));
    std::array<const spa_pod*, 3> params{};
    spa_pod_frame frame{};
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_dataType,
                        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)), 0);
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_add(&builder, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                        SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageRegions),
                                                 int(sizeof(spa_meta_region)),
                                                 int(sizeof(spa_meta_region) * kDamageRegions)),
                        0);
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    uint32_t count = 2;
    if (m_drawsCursor) {
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
        spa_pod_builder_add(&builder, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                            SPA_POD_CHOICE_RANGE_Int(int(kCursorMetadataBytes),
                                                     int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 4),
                                                     int(kCursorMetadataBytes)),
                            0);
        params[count++] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    }
    pw_stream_update_params(m_stream, params.data(), count);
}

// The damage of every buffer since the last conversion counts, also of
// those given back unread: a band of rows the conversion must not miss.
void PipeWireFrames::addDamage(spa_buffer* buffer)
{
    const std::optional<RowBand> damaged = damagedRows(buffer, m_size.height());
    if (!damaged) {
        m_damageKnown = false;
        return;
    }
    if (damaged->first < damaged->end) {
        m_damage.first = std::min(m_damage.first, damaged->first);
        m_damage.end = std::max(m_damage.end, damaged->end);
    }
}

// What the buffer's cursor metadata tells, taken in. Metadata that cannot
// be read leaves the cursor as it was.
void PipeWireFrames::followCursor(spa_buffer* buffer)
{
    if (!m_drawsCursor)
        return;
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (!meta || !meta->data)
        return;
    const Result<CursorMetadata> read = readCursorMetadata(meta->data, meta->size);
    if (!read.ok())
        return;
    const CursorMetadata& told = read.value();
    if (told.shown != m_cursorShown || (told.shown && told.position != m_cursor.position) || told.shape)
        m_cursorChanged = true;
    m_cursorShown = told.shown;
    if (told.shown)
        m_cursor.position = told.position;
    if (told.shape)
        m_cursor.shape = told.shape;
}

void PipeWireFrames::process()
{
    // Only the newest picture counts; older ones go back at once, their
    // damage and cursor taken in. A buffer without a picture tells only of
    // the cursor.
    pw_buffer* newest = nullptr;
    int stride = 0;
    const quint8* pixels = nullptr;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream)) {
        followCursor(buffer->buffer);
        int bufferStride = 0;
        const quint8* bufferPixels = pixelsOf(buffer, m_size, m_sourceSize.width(), bufferStride);
        if (!bufferPixels) {
            pw_stream_queue_buffer(m_stream, buffer);
            continue;
        }
        addDamage(buffer->buffer);
        if (newest)
            pw_stream_queue_buffer(m_stream, newest);
        newest = buffer;
        pixels = bufferPixels;
        stride = bufferStride;
    }
    // Without a new picture, a cursor that changed is drawn anew over the
    // source of the last picture, which is still here.
    const bool cursorOnly = !newest && m_cursorChanged && m_held;
    if (!newest && !cursorOnly)
        return;
    if (cursorOnly)
        pixels = pixelsOf(m_held, m_size, m_sourceSize.width(), stride);
    // A picture sooner than the rate allows waits for its turn; the
    // compositor holds the next one meanwhile.
    std::this_thread::sleep_until(m_lastPicture + m_interval);
    std::shared_ptr<Nv12Buffer> picture = m_pool.acquireWaiting();
    if (picture) {
        SourceChange change;
        if (cursorOnly)
            change.damaged = RowBand{};
        else if (m_damageKnown)
            change.damaged = m_damage;
        else if (m_held)
            change.before = pixelsOf(m_held, m_size, m_sourceSize.width(), change.beforeStride);
        if (!m_converter.convert(pixels, stride, picture, change,
                                 {m_cursorShown ? m_cursor.shape : nullptr, m_cursor.position}))
            picture.reset();
        m_cursorChanged = false;
        if (newest) {
            m_damage = {m_size.height(), 0};
            m_damageKnown = true;
        }
    }
    // The source of the last picture converted is kept, to compare the next
    // with and to draw the cursor over; any other buffer goes back at once.
    if (!picture) {
        if (newest)
            pw_stream_queue_buffer(m_stream, newest);
        return;
    }
    if (newest) {
        if (m_held)
            pw_stream_queue_buffer(m_stream, m_held);
        m_held = newest;
    }
    m_lastPicture = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(
        this,
        [self = QPointer(this), picture = std::shared_ptr<const Nv12Buffer>(std::move(picture))] {
            if (self && !self->m_stopped && self->m_pictureHandler)
                self->m_pictureHandler(picture);
        },
        Qt::QueuedConnection);
}

void PipeWireFrames::streamFailed(const QString& description)
{
    if (m_failureReported.exchange(true))
        return;
    QMetaObject::invokeMethod(this, [self = QPointer(this), description] { if (self) self->fail(description); },
                              Qt::QueuedConnection);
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
