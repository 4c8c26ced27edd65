#pragma once

#include "common/Result.h"
#include "platform/CaptureService.h"
#include "platform/Nv12Buffer.h"
#include "platform/linux/CursorOverlay.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/X11ProcessWindows.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include <xcb/damage.h>
#include <xcb/shm.h>

// Reads one RandR monitor of an X server into NV12 pictures: a shared-memory
// GetImage of the monitor, the excluded process's windows painted black, the
// cursor drawn in, BGRx converted to video-range NV12 into a pool of at most
// `queueDepth` buffers. Damage events and the pointer position tell whether
// anything changed on the monitor since the last picture, so an unchanging
// monitor is never read.
//
// Lives on the capture thread alone, with a connection of its own.
class X11ScreenGrabber {
public:
    // What the caller does after a step.
    struct Step {
        enum class Action {
            deliverFrame, // a new picture is in `buffer`
            reportIdle,   // the screen has stopped changing
            wait,         // nothing to hand on this time
            stop,         // the capture cannot go on; `failure` says why
        };
        Action action = Action::wait;
        std::shared_ptr<Nv12Buffer> buffer;
        QString failure;
    };

    static Result<std::unique_ptr<X11ScreenGrabber>> open(const QByteArray& displayName, quint32 monitorId,
                                                          const CaptureStreamConfiguration& configuration);
    ~X11ScreenGrabber();

    Step next();
    // The next step reads and delivers the picture even if nothing changed.
    void markChanged() { m_damaged = true; }

private:
    // An attached System V shared-memory segment; detached when destroyed.
    struct SharedMemory {
        SharedMemory() = default;
        SharedMemory(const SharedMemory&) = delete;
        SharedMemory& operator=(const SharedMemory&) = delete;
        ~SharedMemory();
        quint8* address = nullptr;
    };

    X11ScreenGrabber(X11Connection connection, quint32 monitorId, QRect area, int queueDepth, bool showsCursor,
                     std::optional<qint64> excludedProcessID);
    Result<void> attachSharedMemory();
    void drainEvents();
    // Whether a damaged area shows in the picture: on the monitor and not
    // entirely inside the host's own (blacked-out) windows.
    bool changesThePicture(const QRect& damaged);
    Result<void> followMonitor();
    // Whether the pointer moved on or off the captured area since the last look.
    Result<bool> followPointer();
    // Where the cursor covers the root window with its hot spot at `pointer`.
    QRect cursorArea(QPoint pointer) const;
    Result<void> readCursor();
    Result<void> readScreen();
    void paintExcludedWindowsBlack(const BgrxPicture& picture);

    // Monitors change without an event this grabber listens to; a look once
    // a second finds a vanished or moved one soon enough.
    static constexpr std::chrono::seconds kMonitorCheckInterval{1};

    X11Connection m_connection;
    quint32 m_monitorId;
    // The part of the root window captured, in pixels.
    QRect m_area;
    bool m_showsCursor;
    std::optional<X11ProcessWindows> m_excludedWindows;
    // Where the excluded windows were at the last look, in root pixels.
    QList<QRect> m_excludedAreas;
    Nv12BufferPool m_pool;
    SharedMemory m_memory;
    xcb_shm_seg_t m_segment = 0;
    xcb_damage_damage_t m_damage = 0;
    quint8 m_damageEvent = 0;
    quint8 m_cursorEvent = 0;

    bool m_damaged = true;
    bool m_cursorChanged = true;
    std::chrono::steady_clock::time_point m_nextMonitorCheck = std::chrono::steady_clock::now() + kMonitorCheckInterval;
    bool m_idleReported = false;
    QPoint m_pointer{-1, -1};
    CursorImage m_cursor;
};
