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

struct pw_buffer;
struct pw_context;
struct spa_buffer;
struct pw_core;
struct pw_stream;
struct pw_thread_loop;

// Reads the pictures of one PipeWire video node (a compositor's screen cast,
// on the user's PipeWire or on a remote a portal opened for this process)
// and converts each to video-range NV12 in a pool of buffers. A pw_stream
// of its own takes the 32-bit RGB formats compositors send in shared memory;
// PipeWire maps each of the compositor's buffers once, when the stream gets
// it, not once a picture, so reading a picture costs no page faults. The
// stream's thread converts only the rows that changed: those the compositor
// marks as damaged where it says, else those that differ from the picture
// before (ChangedRowsConverter), whose buffer it keeps until the next
// picture is converted, so nothing is copied to compare with. A picture without a change is not
// delivered.
//
// When it draws the cursor, the compositor sends it beside the pictures, as
// metadata of each buffer (where it is, and its shape when that changed),
// and this draws it into the converted rows, never into the compositor's
// buffer. A buffer that only moves the cursor carries no picture: the rows
// the cursor covered and covers are converted again from the source of the
// last picture, so the compositor renders and copies nothing for a pointer
// that moves on a still screen (where its cursor is on a hardware plane: a
// cursor drawn in software, as headless mutter's, redraws the screen anyway).
//
// Pictures come at most maximumFramesPerSecond: one that comes
// sooner waits, so the last change on the screen is never lost. The
// compositor's buffer goes back as soon as its picture is converted.
//
// Created and used on the main thread; the handlers run there, never from
// inside a call of this object. A picture smaller than the one asked for, an
// error of the stream or of PipeWire, or the end of the node ends the reading
// with a text (the failure handler, at most once).
class PipeWireFrames final : public QObject {
    Q_OBJECT

public:
    using PictureHandler = std::function<void(std::shared_ptr<const Nv12Buffer> picture)>;
    using FailureHandler = std::function<void(const QString& description)>;

    // Reads from `remote`, a portal's PipeWire connection, or from the
    // user's PipeWire when it is not valid. With `drawsCursor` it asks for
    // the cursor as metadata and draws it; the compositor must have been
    // asked to send it so.
    PipeWireFrames(quint32 node, QSize size, int maximumFramesPerSecond, int queueDepth, bool drawsCursor,
                   UniqueFd remote = {}, QObject* parent = nullptr);
    ~PipeWireFrames() override;

    void setPictureHandler(PictureHandler handler) { m_pictureHandler = std::move(handler); }
    void setFailureHandler(FailureHandler handler) { m_failureHandler = std::move(handler); }

    Result<void> start();
    // Stops the stream; no handler runs afterwards.
    void stop();

private:
    // The stream's thread, called by PipeWire through the hooks.
    void formatChanged(const struct spa_pod* format);
    void process();
    void addDamage(struct spa_buffer* buffer);
    void followCursor(struct spa_buffer* buffer);
    void streamFailed(const QString& description);

    // Main thread.
    void fail(const QString& description);

    const quint32 m_node;
    const QSize m_size;
    const bool m_drawsCursor;
    const std::chrono::nanoseconds m_interval;
    UniqueFd m_remote;
    Nv12BufferPool m_pool;
    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    // The listeners of the stream and the core, and their callbacks.
    struct Hooks;
    std::unique_ptr<Hooks> m_hooks;
    PictureHandler m_pictureHandler;
    FailureHandler m_failureHandler;
    bool m_stopped = false;
    // Stream thread: the negotiated size, when the last picture was taken,
    // and the conversion.
    QSize m_sourceSize;
    std::chrono::steady_clock::time_point m_lastPicture;
    ChangedRowsConverter m_converter;
    // The buffer of the last picture converted, not given back yet.
    pw_buffer* m_held = nullptr;
    // The rows damaged since the last conversion, while every buffer told its damage.
    RowBand m_damage{0, 0};
    bool m_damageKnown = true;
    // The cursor as the compositor last told it, and whether it changed
    // since the last conversion.
    PlacedCursor m_cursor;
    bool m_cursorShown = false;
    bool m_cursorChanged = false;
    // Set by the stream's thread once it reported a failure, so it reports one.
    std::atomic_bool m_failureReported = false;
};
