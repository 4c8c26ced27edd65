#include "platform/linux/X11ScreenGrabber.h"

#include <QRegion>

#include <cstring>

#include <libyuv/convert_from_argb.h>

#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

const QString kConnectionLost = QStringLiteral("The connection to the X server was lost.");
const QString kMonitorGone = QStringLiteral("The captured display is no longer available.");
const QString kMonitorShrank = QStringLiteral("The captured display became smaller than the capture.");

TessalError xError(const QString& what, const xcb_generic_error_t* error)
{
    return {what + QStringLiteral(" (X error %1).").arg(error ? int(error->error_code) : 0)};
}

// Whether the server hands out root-window pictures as 32-bit BGRx in
// memory, the only layout the converter reads.
bool hasBgrxPictures(const X11Connection& connection)
{
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    const quint8 depth = connection.screen().root_depth;
    if (depth != 24 && depth != 32)
        return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth)
            return it.data->bits_per_pixel == 32;
    }
    return false;
}

std::optional<QRect> monitorArea(const QList<RandrMonitor>& monitors, quint32 id)
{
    for (const RandrMonitor& monitor : monitors) {
        if (monitor.id == id)
            return monitor.geometry;
    }
    return std::nullopt;
}

} // namespace

X11ScreenGrabber::SharedMemory::~SharedMemory()
{
    if (address)
        shmdt(address);
}

X11ScreenGrabber::X11ScreenGrabber(X11Connection connection, quint32 monitorId, QRect area, int queueDepth,
                                   bool showsCursor, std::optional<qint64> excludedProcessID)
    : m_connection(std::move(connection))
    , m_monitorId(monitorId)
    , m_area(area)
    , m_showsCursor(showsCursor)
    , m_pool(area.width(), area.height(), queueDepth)
{
    if (excludedProcessID)
        m_excludedWindows.emplace(m_connection.get(), m_connection.root(), *excludedProcessID);
}

X11ScreenGrabber::~X11ScreenGrabber()
{
    // The server forgets both with the connection, but a live connection is told at once.
    if (!m_connection.lost()) {
        if (m_damage)
            xcb_damage_destroy(m_connection.get(), m_damage);
        if (m_segment)
            xcb_shm_detach(m_connection.get(), m_segment);
        xcb_flush(m_connection.get());
    }
}

Result<std::unique_ptr<X11ScreenGrabber>> X11ScreenGrabber::open(const QByteArray& displayName, quint32 monitorId,
                                                                  const CaptureStreamConfiguration& configuration)
{
    auto opened = X11Connection::open(displayName);
    if (!opened.ok())
        return opened.error();
    X11Connection connection = std::move(opened).value();
    xcb_connection_t* c = connection.get();

    if (!connection.hasExtension(&xcb_shm_id))
        return TessalError{QStringLiteral("The X server does not offer shared-memory pictures (MIT-SHM).")};
    if (!connection.hasExtension(&xcb_damage_id) || !connection.hasExtension(&xcb_xfixes_id))
        return TessalError{QStringLiteral("The X server does not offer the Damage and XFixes extensions.")};
    if (!hasBgrxPictures(connection))
        return TessalError{QStringLiteral("The X server's screen format is not supported.")};

    const auto monitors = connection.monitors();
    if (!monitors.ok())
        return monitors.error();
    const std::optional<QRect> monitor = monitorArea(monitors.value(), monitorId);
    if (!monitor)
        return TessalError{kMonitorGone};
    const QRect area(monitor->topLeft(), QSize(configuration.width, configuration.height));
    if (configuration.width < 2 || configuration.height < 2 || !monitor->contains(area))
        return TessalError{QStringLiteral("The requested picture size does not fit the display.")};

    // Both extensions answer only clients that announced their version.
    XcbReply<xcb_xfixes_query_version_reply_t> xfixes(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    XcbReply<xcb_damage_query_version_reply_t> damage(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!xfixes || !damage)
        return TessalError{QStringLiteral("The X server refused the Damage or XFixes extension.")};

    std::unique_ptr<X11ScreenGrabber> grabber(new X11ScreenGrabber(std::move(connection), monitorId, area,
                                                                   configuration.queueDepth, configuration.showsCursor,
                                                                   configuration.excludedProcessID));
    if (auto attached = grabber->attachSharedMemory(); !attached.ok())
        return attached.error();

    grabber->m_damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    grabber->m_cursorEvent = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
    grabber->m_damage = xcb_generate_id(c);
    // An event for each newly damaged rectangle, so that changes on other
    // monitors are told apart; damage already reported is not reported again
    // until a read subtracts it, so a busy screen elsewhere costs few events.
    xcb_damage_create(c, grabber->m_damage, grabber->m_connection.root(), XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    xcb_xfixes_select_cursor_input(c, grabber->m_connection.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    // A new damage object reports the whole window at once. After this round
    // trip that report is queued, so the first grab consumes it instead of
    // making a second, unchanged picture.
    XcbReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return grabber;
}

Result<void> X11ScreenGrabber::attachSharedMemory()
{
    const size_t bytes = size_t(m_area.width()) * size_t(m_area.height()) * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return TessalError{QStringLiteral("No shared memory for the screen picture is available.")};
    void* address = shmat(id, nullptr, 0);
    xcb_generic_error_t* rawError = nullptr;
    if (address != reinterpret_cast<void*>(-1)) {
        m_memory.address = static_cast<quint8*>(address);
        m_segment = xcb_generate_id(m_connection.get());
        rawError = xcb_request_check(m_connection.get(),
                                     xcb_shm_attach_checked(m_connection.get(), m_segment, quint32(id), 0));
    }
    // Marked for removal now: it goes away by itself once both sides detach,
    // also when this process dies.
    shmctl(id, IPC_RMID, nullptr);
    XcbReply<xcb_generic_error_t> error(rawError);
    if (!m_memory.address)
        return TessalError{QStringLiteral("The shared memory for the screen picture could not be mapped.")};
    if (error) {
        m_segment = 0;
        return xError(QStringLiteral("The X server could not attach the shared memory"), error.get());
    }
    return {};
}

X11ScreenGrabber::Step X11ScreenGrabber::next()
{
    using Action = Step::Action;
    drainEvents();
    if (m_connection.lost())
        return {Action::stop, nullptr, kConnectionLost};
    if (auto followed = followMonitor(); !followed.ok())
        return {Action::stop, nullptr, followed.error().description()};

    const auto pointerMoved = followPointer();
    if (!pointerMoved.ok())
        return {Action::stop, nullptr, pointerMoved.error().description()};

    const bool cursorReshaped = m_cursorChanged && cursorArea(m_pointer).intersects(m_area);
    if (!m_damaged && !cursorReshaped && !pointerMoved.value()) {
        if (m_idleReported)
            return {Action::wait, nullptr, {}};
        m_idleReported = true;
        return {Action::reportIdle, nullptr, {}};
    }

    std::shared_ptr<Nv12Buffer> buffer = m_pool.acquire();
    if (!buffer) {
        // Every buffer is still on its way; the change is picked up next time.
        m_damaged = true;
        return {Action::wait, nullptr, {}};
    }
    if (auto read = readScreen(); !read.ok())
        return {Action::stop, nullptr, read.error().description()};
    const BgrxPicture picture{m_memory.address, m_area.width(), m_area.height(), m_area.width() * 4};
    paintExcludedWindowsBlack(picture);
    if (m_showsCursor) {
        if (m_cursorChanged) {
            if (auto read = readCursor(); !read.ok())
                return {Action::stop, nullptr, read.error().description()};
        }
        drawCursor(picture, m_cursor, m_pointer - m_area.topLeft());
    }
    // libyuv's ARGB is B, G, R, A in memory: the server's BGRx. Its NV12 is BT.601 video range.
    libyuv::ARGBToNV12(m_memory.address, m_area.width() * 4, buffer->yPlane(), buffer->yStride(), buffer->uvPlane(),
                       buffer->uvStride(), m_area.width(), m_area.height());
    m_idleReported = false;
    return {Action::deliverFrame, std::move(buffer), {}};
}

void X11ScreenGrabber::drainEvents()
{
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection.get())}) {
        const quint8 type = event->response_type & 0x7f;
        if (type == m_damageEvent) {
            const auto* damage = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
            const QRect area(damage->area.x, damage->area.y, damage->area.width, damage->area.height);
            m_damaged = m_damaged || changesThePicture(area);
        }
        else if (type == m_cursorEvent)
            m_cursorChanged = true;
        else if (m_excludedWindows)
            m_excludedWindows->follow(*event);
    }
    // The host's windows appearing, moving or going change the black in the picture.
    if (m_excludedWindows && m_excludedWindows->areas() != m_excludedAreas)
        m_damaged = true;
}

// The host's own windows are black in the picture, so what is drawn inside
// them (its live preview repainting, for one) changes nothing there.
bool X11ScreenGrabber::changesThePicture(const QRect& damaged)
{
    const QRect here = damaged.intersected(m_area);
    if (here.isEmpty())
        return false;
    if (!m_excludedWindows)
        return true;
    QRegion shown(here);
    for (const QRect& window : m_excludedWindows->areas())
        shown -= window;
    return !shown.isEmpty();
}

Result<bool> X11ScreenGrabber::followPointer()
{
    if (!m_showsCursor)
        return false;
    xcb_connection_t* c = m_connection.get();
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, m_connection.root()), nullptr));
    if (!pointer)
        return TessalError{kConnectionLost};
    const QPoint position(pointer->root_x, pointer->root_y);
    // A pointer moving on another monitor changes nothing here.
    const bool movedHere = position != m_pointer
        && (cursorArea(position).intersects(m_area) || cursorArea(m_pointer).intersects(m_area));
    m_pointer = position;
    return movedHere;
}

QRect X11ScreenGrabber::cursorArea(QPoint pointer) const
{
    return {pointer - m_cursor.hotSpot, QSize(m_cursor.width, m_cursor.height)};
}

Result<void> X11ScreenGrabber::followMonitor()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextMonitorCheck)
        return {};
    m_nextMonitorCheck = now + kMonitorCheckInterval;
    const auto monitors = m_connection.monitors();
    if (!monitors.ok())
        return m_connection.lost() ? TessalError{kConnectionLost} : monitors.error();
    const std::optional<QRect> monitor = monitorArea(monitors.value(), m_monitorId);
    if (!monitor)
        return TessalError{kMonitorGone};
    const QRect moved(monitor->topLeft(), m_area.size());
    if (!monitor->contains(moved))
        return TessalError{kMonitorShrank};
    if (moved != m_area) {
        m_area = moved;
        m_damaged = true;
    }
    return {};
}

Result<void> X11ScreenGrabber::readScreen()
{
    xcb_connection_t* c = m_connection.get();
    // Re-armed before reading, so a change during the read is reported again.
    xcb_damage_subtract(c, m_damage, XCB_NONE, XCB_NONE);
    m_damaged = false;
    xcb_generic_error_t* rawError = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, m_connection.root(), qint16(m_area.x()), qint16(m_area.y()), quint16(m_area.width()),
                          quint16(m_area.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
        &rawError));
    XcbReply<xcb_generic_error_t> error(rawError);
    if (!reply) {
        if (m_connection.lost())
            return TessalError{kConnectionLost};
        return xError(QStringLiteral("The screen picture could not be read"), error.get());
    }
    if (reply->size < quint32(m_area.width()) * quint32(m_area.height()) * 4)
        return TessalError{QStringLiteral("The X server sent a screen picture of the wrong size.")};
    return {};
}

void X11ScreenGrabber::paintExcludedWindowsBlack(const BgrxPicture& picture)
{
    if (!m_excludedWindows)
        return;
    // The server tells of each change before it sends a picture read after
    // it, so a window that appeared before the read is found now. Where the
    // windows were at the look before is painted too, so one that closed or
    // moved after the read and before the look is still covered; the next
    // grab then reads again to show what lies there now.
    drainEvents();
    const QList<QRect> current = m_excludedWindows->areas();
    QList<QRect> painted = current;
    if (current != m_excludedAreas) {
        painted.append(m_excludedAreas);
        m_excludedAreas = current;
        m_damaged = true;
    }
    const QRect wholePicture(0, 0, picture.width, picture.height);
    for (const QRect& window : painted) {
        const QRect covered = window.translated(-m_area.topLeft()).intersected(wholePicture);
        // All-zero BGRx is black.
        for (int row = covered.top(); row <= covered.bottom(); ++row) {
            std::memset(picture.pixels + qsizetype(row) * picture.stride + qsizetype(covered.left()) * 4, 0,
                        size_t(covered.width()) * 4);
        }
    }
}

Result<void> X11ScreenGrabber::readCursor()
{
    xcb_connection_t* c = m_connection.get();
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply)
        return TessalError{m_connection.lost() ? kConnectionLost : QStringLiteral("The cursor picture could not be read.")};
    const quint32* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    m_cursor.width = reply->width;
    m_cursor.height = reply->height;
    m_cursor.hotSpot = QPoint(reply->xhot, reply->yhot);
    m_cursor.pixels.assign(pixels, pixels + count);
    m_cursorChanged = false;
    return {};
}
