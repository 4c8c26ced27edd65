#pragma once

#include "common/Result.h"
#include "platform/CaptureService.h"
#include "platform/Nv12Buffer.h"
#include "platform/linux/ConvertBgrxRows.h"
#include "platform/linux/CursorOverlay.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11ProcessWindows.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <xcb/damage.h>
#include <xcb/shm.h>

// Reads one RandR monitor of an X server into NV12 pictures: shared-memory
// GetImage of the monitor, the excluded process's windows painted black, the
// cursor drawn in, BGRx converted to video-range NV12 into a pool of buffers.
//
// Only what changed costs work. Damage events tell which rows are out of
// date: only that band is read and converted, the rest of the picture is
// copied from the one before. A pointer that moves (told by XInput 2 raw
// motion) or a cursor that changes shape only reads and converts the rows
// the cursor left and entered. With nothing reported the grabber asks the
// server nothing, and waitForChange() sleeps until the server reports
// something.
//
// The rows are read in slices of about kSliceBytes into two halves of the
// shared memory, the server filling one while the other is converted: a
// picture's worth of shared memory would be 33 MB at 3840x2160, and a slice
// is still in the cache when it is converted.
//
// Lives on the capture thread alone, with a connection of its own.
class X11ScreenGrabber {
public:
    // What the caller does after a step.
    struct Step {
        enum class Action {
            deliverFrame, // a new picture is in `buffer`
            reportIdle,   // the screen has stopped changing
            unchanged,    // nothing changed, and idle was already reported
            busy,         // a change waits for a free buffer: try again soon
            stop,         // the capture cannot go on; `failure` says why
        };
        Action action = Action::unchanged;
        std::shared_ptr<Nv12Buffer> buffer;
        QString failure;
    };

    // Every wait for the server ends early once `interruption` is readable.
    static Result<std::unique_ptr<X11ScreenGrabber>> open(const QByteArray& displayName, quint32 monitorId,
                                                          const CaptureStreamConfiguration& configuration,
                                                          int interruption);
    ~X11ScreenGrabber();

    // What the last delivered picture cost: rows read from the server and converted.
    struct Work {
        int rows = 0;
    };

    Step next();
    Work lastWork() const { return m_lastWork; }
    // The next step reads and delivers the whole picture even if nothing changed.
    void markChanged() { m_stale = m_area; }
    // Sleeps until the server reports something that may change the picture,
    // or `wake` or the interruption becomes readable. An error when the
    // connection ended meanwhile.
    Result<void> waitForChange(int wake);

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
    void listen();
    void drainEvents();
    // Whether the next step has anything to do.
    bool hasWork() const;
    // Takes note of a damaged area that shows in the picture: on the monitor
    // and not entirely inside the host's own (blacked-out) windows.
    void noteDamage(const QRect& damaged);
    Result<void> followMonitor();
    Result<void> followPointer();
    // Where the cursor covers the root window with its hot spot at `pointer`.
    QRect cursorArea(QPoint pointer) const;
    // The part of the captured area the cursor covers now, empty when hidden.
    QRect shownCursorArea() const;
    // Whether a new cursor shape could change the picture.
    bool cursorMayShow() const;
    Result<void> readCursor();
    // The bands (whole blocks) cut into slices of at most m_sliceRows rows.
    std::vector<RowBand> slices(const std::vector<RowBand>& bands) const;
    // Asks for a slice of the picture in one half of the shared memory.
    xcb_shm_get_image_cookie_t requestSlice(RowBand slice, int half);
    // Reads the bands (whole blocks) from the server and converts them into
    // `buffer`, the cursor drawn in; returns how many rows that was.
    Result<int> readAndConvert(Nv12Buffer& buffer, const std::vector<RowBand>& bands);
    // Paints the excluded windows black in a slice just read to `pixels`:
    // where they are now and every place in `excluded`, which gains the
    // places they are at now.
    void paintExcludedWindowsBlack(quint8* pixels, RowBand slice, QList<QRect>& excluded);

    // Monitors change with a ConfigureNotify of the root window or a RandR
    // event; while pictures flow, a look once a second also finds a change
    // that came without one.
    static constexpr std::chrono::seconds kMonitorCheckInterval{1};
    // Small enough for the cache, large enough that a full picture is a few requests.
    static constexpr qsizetype kSliceBytes = 2 * 1024 * 1024;

    X11Connection m_connection;
    quint32 m_monitorId;
    // The part of the root window captured, in pixels.
    QRect m_area;
    bool m_showsCursor;
    std::optional<X11ProcessWindows> m_excludedWindows;
    // Where the excluded windows were at the last look, in root pixels.
    QList<QRect> m_excludedAreas;
    Nv12BufferPool m_pool;
    // Rows in a slice: even, so that slices are whole 2x2 blocks.
    int m_sliceRows;
    SharedMemory m_memory;
    xcb_shm_seg_t m_segment = 0;
    xcb_damage_damage_t m_damage = 0;
    quint8 m_damageEvent = 0;
    quint8 m_cursorEvent = 0;
    quint8 m_randrEvents = 0;
    quint8 m_inputOpcode = 0;

    // Areas of the root window whose pixels in the shared memory are out of date.
    QRegion m_stale;
    bool m_cursorChanged = true;
    bool m_pointerMoved = true;
    bool m_monitorsChanged = false;
    std::chrono::steady_clock::time_point m_nextMonitorCheck = std::chrono::steady_clock::now() + kMonitorCheckInterval;
    bool m_idleReported = false;
    Work m_lastWork;
    QPoint m_pointer{-1, -1};
    CursorImage m_cursor;
    // Where the cursor is drawn in `m_previous`, in root pixels.
    QRect m_drawnCursor;
    // The last picture delivered: what unchanged rows are copied from.
    std::shared_ptr<Nv12Buffer> m_previous;
};
