#include "platform/linux/x11/X11ScreenGrabber.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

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
    // The last picture, kept to build the next from, is one of the queue's.
    , m_pool(area.width(), area.height(), queueDepth)
    , m_sliceRows(std::min(area.height(), std::max(2, int(kSliceBytes / (qsizetype(area.width()) * 4)) & ~1)))
    , m_stale(area)
{
    if (excludedProcessID)
        m_excludedWindows.emplace(m_connection, *excludedProcessID);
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
                                                                  const CaptureStreamConfiguration& configuration,
                                                                  int interruption)
{
    auto opened = X11Connection::open(displayName);
    if (!opened.ok())
        return opened.error();
    X11Connection connection = std::move(opened).value();
    connection.setInterruption(interruption);
    xcb_connection_t* c = connection.get();

    if (!connection.hasExtension(&xcb_shm_id))
        return TessalError{QStringLiteral("The X server does not offer shared-memory pictures (MIT-SHM).")};
    if (!connection.hasExtension(&xcb_damage_id) || !connection.hasExtension(&xcb_xfixes_id))
        return TessalError{QStringLiteral("The X server does not offer the Damage and XFixes extensions.")};
    if (configuration.showsCursor && !connection.hasExtension(&xcb_input_id))
        return TessalError{QStringLiteral("The X server does not offer XInput 2.1, needed to follow the pointer.")};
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

    // The extensions answer only clients that announced their version.
    const auto xfixes = connection.reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(c, 4, 0));
    const auto damage = connection.reply<xcb_damage_query_version_reply_t>(xcb_damage_query_version(c, 1, 1));
    if (connection.lost())
        return TessalError{connection.lossDescription()};
    if (!xfixes || !damage)
        return TessalError{QStringLiteral("The X server refused the Damage or XFixes extension.")};
    if (configuration.showsCursor) {
        // From 2.1 on, raw motion arrives also while another client grabs the pointer (a drag).
        const auto input = connection.reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(c, 2, 2));
        if (!input || input->major_version < 2 || (input->major_version == 2 && input->minor_version < 1))
            return TessalError{connection.lost() ? connection.lossDescription()
                                                 : QStringLiteral("The X server refused XInput 2.1.")};
    }

    std::unique_ptr<X11ScreenGrabber> grabber(new X11ScreenGrabber(std::move(connection), monitorId, area,
                                                                   configuration.queueDepth, configuration.showsCursor,
                                                                   configuration.excludedProcessID));
    if (auto attached = grabber->attachSharedMemory(); !attached.ok())
        return attached.error();
    grabber->listen();
    // A new damage object reports the whole window at once. After this round
    // trip that report is queued, so the first grab consumes it instead of
    // making a second, unchanged picture.
    if (!grabber->m_connection.sync())
        return TessalError{grabber->m_connection.lossDescription()};
    return grabber;
}

Result<void> X11ScreenGrabber::attachSharedMemory()
{
    const size_t bytes = size_t(2 * m_sliceRows) * size_t(m_area.width()) * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return TessalError{QStringLiteral("No shared memory for the screen picture is available.")};
    void* address = shmat(id, nullptr, 0);
    xcb_void_cookie_t attach{};
    if (address != reinterpret_cast<void*>(-1)) {
        m_memory.address = static_cast<quint8*>(address);
        m_segment = xcb_generate_id(m_connection.get());
        attach = xcb_shm_attach_checked(m_connection.get(), m_segment, quint32(id), 0);
    }
    // The bounded round trip brings the attach's error, if any, so that the
    // check below does not wait.
    const bool answered = m_memory.address && m_connection.sync();
    // Marked for removal now: it goes away by itself once both sides detach,
    // also when this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (!m_memory.address)
        return TessalError{QStringLiteral("The shared memory for the screen picture could not be mapped.")};
    if (!answered) {
        m_segment = 0;
        return TessalError{m_connection.lossDescription()};
    }
    XcbReply<xcb_generic_error_t> error(xcb_request_check(m_connection.get(), attach));
    if (error) {
        m_segment = 0;
        return xError(QStringLiteral("The X server could not attach the shared memory"), error.get());
    }
    return {};
}

void X11ScreenGrabber::listen()
{
    xcb_connection_t* c = m_connection.get();
    const xcb_window_t root = m_connection.root();
    m_damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    m_cursorEvent = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
    m_damage = xcb_generate_id(c);
    // An event for each newly damaged rectangle, so that changes on other
    // monitors are told apart; damage already reported is not reported again
    // until a read subtracts it, so a busy screen elsewhere costs few events.
    xcb_damage_create(c, m_damage, root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    // Top-level windows coming and going (the excluded ones among them), and
    // the root window's own ConfigureNotify, which monitor changes send.
    const quint32 events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &events);
    if (m_connection.hasExtension(&xcb_randr_id)) {
        m_randrEvents = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
        xcb_randr_select_input(c, root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                                   | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    if (m_showsCursor) {
        m_inputOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
        // Raw motion reaches the root window whatever window the pointer is
        // over, for every device, the XTEST one of remote input among them.
        struct {
            xcb_input_event_mask_t head;
            quint32 bits;
        } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        xcb_input_xi_select_events(c, root, 1, &mask.head);
    }
}

X11ScreenGrabber::Step X11ScreenGrabber::next()
{
    using Action = Step::Action;
    drainEvents();
    if (m_connection.lost())
        return {Action::stop, nullptr, m_connection.lossDescription()};
    if (auto followed = followMonitor(); !followed.ok())
        return {Action::stop, nullptr, followed.error().description()};
    if (auto followed = followPointer(); !followed.ok())
        return {Action::stop, nullptr, followed.error().description()};

    const QRect cursorNow = shownCursorArea();
    const bool cursorChanged = cursorNow != m_drawnCursor || (m_cursorChanged && cursorMayShow());
    if (m_stale.isEmpty() && !cursorChanged) {
        if (m_idleReported)
            return {Action::unchanged, nullptr, {}};
        m_idleReported = true;
        return {Action::reportIdle, nullptr, {}};
    }

    std::shared_ptr<Nv12Buffer> buffer = m_pool.acquire();
    if (!buffer)
        return {Action::busy, nullptr, {}};
    const bool reshaped = m_showsCursor && m_cursorChanged;
    if (reshaped) {
        if (auto read = readCursor(); !read.ok())
            return {Action::stop, nullptr, read.error().description()};
    }

    // Bands of picture rows that are read and converted anew.
    std::vector<RowBand> bands;
    const auto include = [&](const QRect& rootArea) {
        if (!rootArea.isEmpty())
            bands.push_back({rootArea.top() - m_area.top(), rootArea.bottom() + 1 - m_area.top()});
    };
    include(m_stale.boundingRect());
    const QRect drawn = shownCursorArea();
    // Where the cursor was and is, when it moved or took another shape.
    if (drawn != m_drawnCursor || reshaped) {
        include(m_drawnCursor);
        include(drawn);
    }
    if (!m_previous)
        bands = {{0, m_area.height()}};
    const std::vector<RowBand> merged = wholeBlockBands(std::move(bands), m_area.height());
    if (m_previous)
        copyRowsOutside(merged, *m_previous, *buffer);
    auto read = readAndConvert(*buffer, merged);
    if (!read.ok())
        return {Action::stop, nullptr, read.error().description()};
    m_lastWork = {read.value()};
    m_drawnCursor = drawn;
    m_previous = buffer;
    m_idleReported = false;
    return {Action::deliverFrame, std::move(buffer), {}};
}

Result<void> X11ScreenGrabber::waitForChange(int wake)
{
    while (true) {
        drainEvents();
        if (m_connection.lost())
            return TessalError{m_connection.lossDescription()};
        if (hasWork())
            return {};
        std::array<pollfd, 3> watched{
            {{m_connection.fileDescriptor(), POLLIN, 0}, {m_connection.interruption(), POLLIN, 0}, {wake, POLLIN, 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            return TessalError{QStringLiteral("Waiting for the X server failed.")};
        if ((watched[1].revents | watched[2].revents) & POLLIN)
            return {};
    }
}

bool X11ScreenGrabber::hasWork() const
{
    if (!m_stale.isEmpty() || m_monitorsChanged)
        return true;
    if (!m_showsCursor)
        return false;
    return m_pointerMoved || (m_cursorChanged && cursorMayShow());
}

bool X11ScreenGrabber::cursorMayShow() const
{
    // Judged by the pointer, not the old shape's size: a new shape may be larger.
    return m_showsCursor && (!m_drawnCursor.isEmpty() || m_area.contains(m_pointer));
}

void X11ScreenGrabber::drainEvents()
{
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection.get())}) {
        const quint8 type = event->response_type & 0x7f;
        if (type == m_damageEvent) {
            const auto* damage = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
            noteDamage(QRect(damage->area.x, damage->area.y, damage->area.width, damage->area.height));
            continue;
        }
        if (type == m_cursorEvent) {
            m_cursorChanged = true;
            continue;
        }
        if (type == XCB_GE_GENERIC) {
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
            if (generic->extension == m_inputOpcode && generic->event_type == XCB_INPUT_RAW_MOTION)
                m_pointerMoved = true;
            continue;
        }
        if (m_randrEvents
            && (type == m_randrEvents + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == m_randrEvents + XCB_RANDR_NOTIFY))
            m_monitorsChanged = true;
        else if (type == XCB_CONFIGURE_NOTIFY
                 && reinterpret_cast<const xcb_configure_notify_event_t*>(event.get())->window == m_connection.root())
            m_monitorsChanged = true;
        if (m_excludedWindows)
            m_excludedWindows->follow(*event);
    }
    // The host's windows appearing, moving or going change the black in the
    // picture, where they were and where they are.
    if (m_excludedWindows) {
        const QList<QRect> current = m_excludedWindows->areas();
        if (current != m_excludedAreas) {
            for (const QRect& window : current + m_excludedAreas)
                m_stale += window.intersected(m_area);
        }
    }
}

// The host's own windows are black in the picture, so what is drawn inside
// them (its live preview repainting, for one) changes nothing there.
void X11ScreenGrabber::noteDamage(const QRect& damaged)
{
    QRegion shown(damaged.intersected(m_area));
    if (m_excludedWindows) {
        for (const QRect& window : m_excludedWindows->areas())
            shown -= window;
    }
    m_stale += shown;
}

Result<void> X11ScreenGrabber::followPointer()
{
    if (!m_showsCursor || !std::exchange(m_pointerMoved, false))
        return {};
    xcb_connection_t* c = m_connection.get();
    const auto pointer = m_connection.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c, m_connection.root()));
    if (!pointer)
        return TessalError{m_connection.lossDescription()};
    m_pointer = QPoint(pointer->root_x, pointer->root_y);
    return {};
}

QRect X11ScreenGrabber::cursorArea(QPoint pointer) const
{
    return {pointer - m_cursor.hotSpot, QSize(m_cursor.width, m_cursor.height)};
}

QRect X11ScreenGrabber::shownCursorArea() const
{
    return m_showsCursor ? cursorArea(m_pointer).intersected(m_area) : QRect();
}

Result<void> X11ScreenGrabber::followMonitor()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_monitorsChanged && now < m_nextMonitorCheck)
        return {};
    m_monitorsChanged = false;
    m_nextMonitorCheck = now + kMonitorCheckInterval;
    const auto monitors = m_connection.monitors();
    if (!monitors.ok())
        return monitors.error();
    const std::optional<QRect> monitor = monitorArea(monitors.value(), m_monitorId);
    if (!monitor)
        return TessalError{kMonitorGone};
    const QRect moved(monitor->topLeft(), m_area.size());
    if (!monitor->contains(moved))
        return TessalError{kMonitorShrank};
    if (moved != m_area) {
        m_area = moved;
        m_stale = m_area;
        m_previous.reset();
        m_drawnCursor = QRect();
    }
    return {};
}

std::vector<RowBand> X11ScreenGrabber::slices(const std::vector<RowBand>& bands) const
{
    std::vector<RowBand> slices;
    for (const RowBand& band : bands) {
        for (int first = band.first; first < band.end; first += m_sliceRows)
            slices.push_back({first, std::min(band.end, first + m_sliceRows)});
    }
    return slices;
}

xcb_shm_get_image_cookie_t X11ScreenGrabber::requestSlice(RowBand slice, int half)
{
    const quint32 stride = quint32(m_area.width()) * 4;
    return xcb_shm_get_image(m_connection.get(), m_connection.root(), qint16(m_area.x()), qint16(m_area.y() + slice.first),
                             quint16(m_area.width()), quint16(slice.end - slice.first), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                             m_segment, quint32(half * m_sliceRows) * stride);
}

Result<int> X11ScreenGrabber::readAndConvert(Nv12Buffer& buffer, const std::vector<RowBand>& bands)
{
    const std::vector<RowBand> pieces = slices(bands);
    if (pieces.empty())
        return 0;
    xcb_connection_t* c = m_connection.get();
    // Re-armed before reading, so a change during the read is reported again.
    xcb_damage_subtract(c, m_damage, XCB_NONE, XCB_NONE);
    m_stale = QRegion();
    const int stride = m_area.width() * 4;
    const QPoint pointer = m_pointer - m_area.topLeft();
    const bool cursorShown = !shownCursorArea().isEmpty();
    int rows = 0;
    // Every place the excluded windows were seen at since the last look of
    // the picture before: each slice was read while they stood at one of them.
    QList<QRect> excluded = m_excludedAreas;
    // The server fills one half of the memory while the other is converted.
    xcb_shm_get_image_cookie_t pending = requestSlice(pieces.front(), 0);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const RowBand slice = pieces[i];
        xcb_generic_error_t* rawError = nullptr;
        const auto reply = m_connection.reply<xcb_shm_get_image_reply_t>(pending, &rawError);
        XcbReply<xcb_generic_error_t> error(rawError);
        if (!reply) {
            if (m_connection.lost())
                return TessalError{m_connection.lossDescription()};
            return xError(QStringLiteral("The screen picture could not be read"), error.get());
        }
        if (reply->size < quint32(stride) * quint32(slice.end - slice.first))
            return TessalError{QStringLiteral("The X server sent a screen picture of the wrong size.")};
        if (i + 1 < pieces.size())
            pending = requestSlice(pieces[i + 1], int((i + 1) % 2));
        quint8* pixels = m_memory.address + qsizetype(i % 2) * m_sliceRows * stride;
        paintExcludedWindowsBlack(pixels, slice, excluded);
        if (cursorShown)
            drawCursor({pixels, m_area.width(), slice.end - slice.first, stride}, m_cursor,
                       pointer - QPoint(0, slice.first));
        convertBgrxBand(pixels, stride, buffer, slice);
        rows += slice.end - slice.first;
    }
    return rows;
}

void X11ScreenGrabber::paintExcludedWindowsBlack(quint8* pixels, RowBand slice, QList<QRect>& excluded)
{
    if (!m_excludedWindows)
        return;
    // The server tells of each change before it sends a picture read after
    // it, so a window that appeared before the read is found now. Where the
    // windows were at the looks before are painted too, so one that closed or
    // moved after the read and before the look is still covered: the next
    // slice is asked for before this look, so it may be read before a move
    // this look finds. Both places are marked stale, so the next grab reads
    // what lies there now.
    drainEvents();
    m_excludedAreas = m_excludedWindows->areas();
    for (const QRect& window : std::as_const(m_excludedAreas)) {
        if (!excluded.contains(window))
            excluded.append(window);
    }
    const QRect sliceArea(0, slice.first, m_area.width(), slice.end - slice.first);
    const qsizetype stride = qsizetype(m_area.width()) * 4;
    for (const QRect& window : std::as_const(excluded)) {
        const QRect covered = window.translated(-m_area.topLeft()).intersected(sliceArea);
        // All-zero BGRx is black.
        for (int row = covered.top(); row <= covered.bottom(); ++row)
            std::memset(pixels + (row - slice.first) * stride + qsizetype(covered.left()) * 4, 0,
                        size_t(covered.width()) * 4);
    }
}

Result<void> X11ScreenGrabber::readCursor()
{
    const auto reply = m_connection.reply<xcb_xfixes_get_cursor_image_reply_t>(
        xcb_xfixes_get_cursor_image(m_connection.get()));
    if (!reply)
        return TessalError{m_connection.lost() ? m_connection.lossDescription()
                                               : QStringLiteral("The cursor picture could not be read.")};
    const quint32* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    m_cursor.width = reply->width;
    m_cursor.height = reply->height;
    m_cursor.hotSpot = QPoint(reply->xhot, reply->yhot);
    m_cursor.pixels.assign(pixels, pixels + count);
    m_cursorChanged = false;
    return {};
}
