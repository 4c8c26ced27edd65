#pragma once

#include "platform/linux/CursorMetadata.h"

#include <QByteArray>
#include <QRect>
#include <QSize>
#include <QTest>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <array>
#include <cstring>
#include <optional>

// A video node of the test on the user's PipeWire that sends BGRx pictures
// the way a compositor's screen cast does, the cursor as metadata of each
// buffer: a driver stream whose buffers PipeWire makes in shared memory,
// each sent when the test says, with a picture or (as mutter does when only
// the pointer moved) with none. For tests of the reading of real PipeWire
// streams.
//
// Main thread; PipeWire's calls run on a thread of its own, under its lock.
class PipeWireSource {
public:
    // What one buffer's cursor metadata says; bytes written as they are
    // when `raw` is given.
    struct Cursor {
        quint32 id = 1;
        QPoint position;
        // A new shape: opaque, `colour` as 0xRRGGBB, hot spot at its top-left corner.
        std::optional<QSize> shape;
        quint32 colour = 0xffffff;
        std::optional<QByteArray> raw;
    };

    explicit PipeWireSource(QSize size) : m_size(size)
    {
        pw_init(nullptr, nullptr);
        m_loop = pw_thread_loop_new("tessal-test-source", nullptr);
        m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
        pw_thread_loop_start(m_loop);
        pw_thread_loop_lock(m_loop);
        m_core = pw_context_connect(m_context, nullptr, 0);
        if (m_core) {
            m_stream = pw_stream_new(m_core, "Tessal test screen",
                                     pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                       PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                                       nullptr));
            m_events.version = PW_VERSION_STREAM_EVENTS;
            m_events.param_changed = &PipeWireSource::onParamChanged;
            pw_stream_add_listener(m_stream, &m_listener, &m_events, this);
            std::array<uint8_t, 1024> bytes{};
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes.data(), uint32_t(bytes.size()));
            const spa_rectangle rectangle{uint32_t(size.width()), uint32_t(size.height())};
            const spa_fraction variable{0, 1};
            const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
                SPA_POD_Rectangle(&rectangle), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable)));
            pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                              &format, 1);
        }
        pw_thread_loop_unlock(m_loop);
    }

    ~PipeWireSource()
    {
        pw_thread_loop_stop(m_loop);
        if (m_stream)
            pw_stream_destroy(m_stream);
        if (m_core)
            pw_core_disconnect(m_core);
        pw_context_destroy(m_context);
        pw_thread_loop_destroy(m_loop);
    }

    // The node to read, once PipeWire made it; 0 before.
    quint32 node()
    {
        pw_thread_loop_lock(m_loop);
        const quint32 id = m_stream ? pw_stream_get_node_id(m_stream) : SPA_ID_INVALID;
        pw_thread_loop_unlock(m_loop);
        return id == SPA_ID_INVALID ? 0 : id;
    }

    // Whether a reader is connected and buffers flow.
    bool streaming()
    {
        pw_thread_loop_lock(m_loop);
        const bool streaming = m_stream && pw_stream_get_state(m_stream, nullptr) == PW_STREAM_STATE_STREAMING;
        pw_thread_loop_unlock(m_loop);
        return streaming;
    }

    // Sends a buffer: a picture of one grey `level` with the cursor, only the
    // cursor (no level), or a picture marked damaged; a picture may have a
    // white `drawn` area, as a cursor the compositor draws in. False when no
    // buffer is free within the wait.
    bool send(std::optional<quint8> level, const Cursor& cursor, bool corrupted = false,
              const QRect& drawn = QRect())
    {
        // Left locked once a buffer is had.
        pw_buffer* buffer = nullptr;
        const bool free = QTest::qWaitFor(
            [&] {
                pw_thread_loop_lock(m_loop);
                buffer = pw_stream_dequeue_buffer(m_stream);
                if (!buffer)
                    pw_thread_loop_unlock(m_loop);
                return buffer != nullptr;
            },
            5000);
        if (!free)
            return false;
        spa_data& data = buffer->buffer->datas[0];
        const int stride = m_size.width() * 4;
        data.chunk->offset = 0;
        data.chunk->stride = stride;
        data.chunk->flags = corrupted ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
        data.chunk->size = level ? uint32_t(stride * m_size.height()) : 0;
        if (level) {
            // BGRx: the unused byte is left at the level too.
            std::memset(data.data, *level, size_t(stride) * size_t(m_size.height()));
            const QRect white = drawn.intersected(QRect(QPoint(0, 0), m_size));
            for (int row = white.top(); !white.isEmpty() && row <= white.bottom(); ++row)
                std::memset(static_cast<quint8*>(data.data) + qsizetype(row) * stride + white.left() * 4, 0xff,
                            size_t(white.width()) * 4);
        }
        if (spa_meta* meta = spa_buffer_find_meta(buffer->buffer, SPA_META_Cursor))
            writeCursor(*meta, cursor);
        pw_stream_queue_buffer(m_stream, buffer);
        pw_stream_trigger_process(m_stream);
        pw_thread_loop_unlock(m_loop);
        return true;
    }

private:
    static void writeCursor(spa_meta& meta, const Cursor& cursor)
    {
        auto* bytes = static_cast<quint8*>(meta.data);
        if (cursor.raw) {
            std::memcpy(bytes, cursor.raw->constData(), std::min(size_t(meta.size), size_t(cursor.raw->size())));
            return;
        }
        const quint32 bitmapAt = cursor.shape ? quint32(sizeof(spa_meta_cursor)) : 0;
        const spa_meta_cursor header{cursor.id, 0, {cursor.position.x(), cursor.position.y()}, {0, 0}, bitmapAt};
        std::memcpy(bytes, &header, sizeof(header));
        if (!cursor.shape)
            return;
        const int width = cursor.shape->width();
        const int height = cursor.shape->height();
        // Left without a bitmap where the reader gave no room for it: the test sees the cursor missing.
        if (sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(width) * size_t(height) * 4 > meta.size)
            return;
        const spa_meta_bitmap bitmap{SPA_VIDEO_FORMAT_RGBA, {uint32_t(width), uint32_t(height)}, width * 4,
                                     uint32_t(sizeof(spa_meta_bitmap))};
        std::memcpy(bytes + bitmapAt, &bitmap, sizeof(bitmap));
        quint8* pixel = bytes + bitmapAt + sizeof(bitmap);
        for (int i = 0; i < width * height; ++i, pixel += 4) {
            pixel[0] = quint8(cursor.colour >> 16);
            pixel[1] = quint8(cursor.colour >> 8);
            pixel[2] = quint8(cursor.colour);
            pixel[3] = 0xff;
        }
    }

    // Buffers in shared memory, each with room for the cursor, as mutter asks.
    static void onParamChanged(void* self, uint32_t id, const spa_pod* param)
    {
        auto* source = static_cast<PipeWireSource*>(self);
        if (id != SPA_PARAM_Format || !param)
            return;
        const int stride = source->m_size.width() * 4;
        std::array<uint8_t, 1024> bytes{};
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes.data(), uint32_t(bytes.size()));
        const std::array params{
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                SPA_POD_Int(stride * source->m_size.height()), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
                SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                SPA_PARAM_META_size, SPA_POD_Int(int(kCursorMetadataBytes))))};
        pw_stream_update_params(source->m_stream, const_cast<const spa_pod**>(params.data()), uint32_t(params.size()));
    }

    const QSize m_size;
    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    spa_hook m_listener{};
    pw_stream_events m_events{};
};
