// Runs against a real X server: tests/integration/with-xvfb starts a private
// Xvfb (1920x1080, 24-bit) for this program. The test draws on the root
// window through a connection of its own and reads what the capture made.
#include "media/ScreenPreview.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/x11/X11CaptureService.h"
#include "platform/linux/x11/X11CaptureStream.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11ScreenGrabber.h"
#include "support/BusyGlobalPool.h"
#include "support/EdidBlock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <sys/timerfd.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

namespace {

constexpr int kWaitMs = 30000;
// A server that answers nothing ends the capture after this long.
constexpr int kPromisedReplyLimitMs = 5000;
constexpr int kReplyLimitSlackMs = 2000;

struct Colour {
    quint32 pixel; // 0xRRGGBB, as a 24-bit TrueColor root takes it
    int y;
    int cb;
    int cr;
};
// Video-range BT.601 values of each colour.
constexpr Colour kBlack{0x000000, 16, 128, 128};
constexpr Colour kWhite{0xffffff, 235, 128, 128};
constexpr Colour kRed{0xff0000, 82, 90, 240};
constexpr Colour kBlue{0x0000ff, 41, 240, 110};
constexpr Colour kSlate{0x3366cc, 100, 180, 98};
// The converter's rounding may differ from the textbook values by this much.
constexpr int kTolerance = 3;

// A test client drawing on the root window of the private server.
class Painter {
public:
    Painter() : m_connection(X11Connection::open({}).value())
    {
        m_gc = xcb_generate_id(c());
        xcb_create_gc(c(), m_gc, m_connection.root(), 0, nullptr);
    }

    xcb_connection_t* c() const { return m_connection.get(); }

    // Paints `area` of a window (the root window when none is named), in its own pixels.
    void fill(const QRect& area, const Colour& colour, xcb_window_t window = XCB_NONE)
    {
        const quint32 foreground = colour.pixel;
        xcb_change_gc(c(), m_gc, XCB_GC_FOREGROUND, &foreground);
        const xcb_rectangle_t rectangle{qint16(area.x()), qint16(area.y()), quint16(area.width()),
                                        quint16(area.height())};
        xcb_poly_fill_rectangle(c(), window == XCB_NONE ? m_connection.root() : window, m_gc, 1, &rectangle);
        sync();
    }

    // A window of one colour at `area` of the root window that names
    // `process` in its _NET_WM_PID, not mapped yet. With `framed` it is held
    // in a frame of another colour that names no process, as a reparenting
    // window manager puts it; then the frame is returned.
    xcb_window_t addWindow(const QRect& area, const Colour& colour, quint32 process, bool framed)
    {
        static constexpr char kPidAtomName[] = "_NET_WM_PID";
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> pidAtom(
            xcb_intern_atom_reply(c(), xcb_intern_atom(c(), 0, sizeof(kPidAtomName) - 1, kPidAtomName), nullptr),
            &free);
        const xcb_window_t root = m_connection.root();
        const xcb_window_t frame = framed ? createWindow(root, area, kWhite) : XCB_NONE;
        const QRect inFrame(10, 30, area.width() - 20, area.height() - 40);
        const xcb_window_t window = framed ? createWindow(frame, inFrame, colour) : createWindow(root, area, colour);
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, window, pidAtom->atom, XCB_ATOM_CARDINAL, 32, 1, &process);
        if (!framed)
            return window;
        xcb_map_window(c(), window);
        return frame;
    }

    void show(xcb_window_t window, bool shown)
    {
        if (shown)
            xcb_map_window(c(), window);
        else
            xcb_unmap_window(c(), window);
        sync();
    }

    void moveWindow(xcb_window_t window, QPoint to)
    {
        const quint32 position[]{quint32(to.x()), quint32(to.y())};
        xcb_configure_window(c(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        sync();
    }

    void removeWindows()
    {
        for (const xcb_window_t window : std::exchange(m_topLevelWindows, {}))
            xcb_destroy_window(c(), window);
        sync();
    }

    // Moves the pointer as a device does (XTEST input, as remote input makes).
    void movePointer(QPoint to)
    {
        xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_connection.root(), qint16(to.x()),
                            qint16(to.y()), 0);
        sync();
    }

    // The server's first RandR output; 0 when it has none.
    xcb_randr_output_t firstOutput()
    {
        std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, decltype(&free)> resources(
            xcb_randr_get_screen_resources_current_reply(
                c(), xcb_randr_get_screen_resources_current(c(), m_connection.root()), nullptr),
            &free);
        if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) < 1)
            return 0;
        return xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
    }

    // Gives the first output the EDID property a driver sets for the
    // monitor plugged into it; an empty one takes it away. Whether the
    // server took it.
    bool setFirstOutputEdid(const QByteArray& edid)
    {
        static constexpr char kEdidAtomName[] = "EDID";
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
            xcb_intern_atom_reply(c(), xcb_intern_atom(c(), 0, sizeof(kEdidAtomName) - 1, kEdidAtomName), nullptr),
            &free);
        const xcb_randr_output_t output = firstOutput();
        if (!atom || !output)
            return false;
        const xcb_void_cookie_t cookie
            = edid.isEmpty() ? xcb_randr_delete_output_property_checked(c(), output, atom->atom)
                             : xcb_randr_change_output_property_checked(c(), output, atom->atom, XCB_ATOM_INTEGER, 8,
                                                                        XCB_PROP_MODE_REPLACE, quint32(edid.size()),
                                                                        edid.constData());
        xcb_generic_error_t* error = xcb_request_check(c(), cookie);
        free(error);
        return !error;
    }

    // A RandR monitor without outputs at the top-left corner, known by its
    // name atom; 0 when the server refuses it.
    xcb_atom_t addMonitor(const QByteArray& name, QSize size)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
            xcb_intern_atom_reply(c(), xcb_intern_atom(c(), 0, quint16(name.size()), name.constData()), nullptr),
            &free);
        // Monitors need RandR 1.5, which monitors() announces.
        if (!atom || !m_connection.monitors().ok())
            return 0;
        // libxcb-randr 1.15 builds this request with a bad length and aborts,
        // so it is sent by hand.
        struct SetMonitorRequest {
            quint8 majorOpcode;
            quint8 minorOpcode;
            quint16 length;
            xcb_window_t window;
            xcb_randr_monitor_info_t monitor;
        } request{};
        static_assert(sizeof(SetMonitorRequest) % 4 == 0);
        request.window = m_connection.root();
        request.monitor.name = atom->atom;
        request.monitor.width = quint16(size.width());
        request.monitor.height = quint16(size.height());
        iovec parts[3]{};
        parts[2] = {&request, sizeof(request)};
        xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        const xcb_void_cookie_t cookie{xcb_send_request(c(), XCB_REQUEST_CHECKED, parts + 2, &protocol)};
        std::unique_ptr<xcb_generic_error_t, decltype(&free)> error(xcb_request_check(c(), cookie), &free);
        return error ? 0 : atom->atom;
    }

    void removeMonitor(xcb_atom_t name)
    {
        xcb_randr_delete_monitor(c(), m_connection.root(), name);
        sync();
    }

    // Waits until the server has carried out everything sent so far.
    void sync() { free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)); }

private:
    xcb_window_t createWindow(xcb_window_t parent, const QRect& area, const Colour& colour)
    {
        const xcb_window_t window = xcb_generate_id(c());
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, window, parent, qint16(area.x()), qint16(area.y()),
                          quint16(area.width()), quint16(area.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &colour.pixel);
        if (parent == m_connection.root())
            m_topLevelWindows.push_back(window);
        return window;
    }

    X11Connection m_connection;
    xcb_gcontext_t m_gc = 0;
    std::vector<xcb_window_t> m_topLevelWindows;
};

struct Picture {
    std::shared_ptr<const Nv12Buffer> buffer;

    int y(int x, int row) const { return buffer->yPlane()[qsizetype(row) * buffer->yStride() + x]; }
    int cb(int x, int row) const { return buffer->uvPlane()[qsizetype(row / 2) * buffer->uvStride() + x / 2 * 2]; }
    int cr(int x, int row) const { return buffer->uvPlane()[qsizetype(row / 2) * buffer->uvStride() + x / 2 * 2 + 1]; }
    bool shows(QPoint at, const Colour& colour) const
    {
        return std::abs(y(at.x(), at.y()) - colour.y) <= kTolerance
            && std::abs(cb(at.x(), at.y()) - colour.cb) <= kTolerance
            && std::abs(cr(at.x(), at.y()) - colour.cr) <= kTolerance;
    }
    QString describe(QPoint at) const
    {
        return QStringLiteral("(%1, %2): Y %3 Cb %4 Cr %5")
            .arg(at.x())
            .arg(at.y())
            .arg(y(at.x(), at.y()))
            .arg(cb(at.x(), at.y()))
            .arg(cr(at.x(), at.y()));
    }
};

#define VERIFY_COLOUR(picture, at, colour) QVERIFY2((picture).shows((at), (colour)), qPrintable((picture).describe(at)))

// Whether any pixel of the area differs from the colour.
bool marked(const Picture& picture, const QRect& area, const Colour& colour)
{
    for (int row = area.top(); row <= area.bottom(); ++row) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (std::abs(picture.y(x, row) - colour.y) > kTolerance)
                return true;
        }
    }
    return false;
}

// The capture thread's voluntary context switches so far: how often it went
// to sleep and was woken; -1 when no capture thread runs.
long captureThreadWakeUps()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (!name.open(QIODevice::ReadOnly) || name.readAll().trimmed() != X11CaptureStream::kThreadName)
            continue;
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                return line.mid(line.indexOf(':') + 1).trimmed().toLong();
        }
    }
    return -1;
}

// The next picture of a grabber used directly, as the capture thread uses
// it; null when none comes within the wait.
std::shared_ptr<Nv12Buffer> nextPicture(X11ScreenGrabber& grabber)
{
    // Wakes the wait when nothing arrives in time.
    const UniqueFd giveUp(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    const itimerspec after{{0, 0}, {kWaitMs / 1000, 0}};
    timerfd_settime(giveUp.get(), 0, &after, nullptr);
    for (int step = 0; step < 4; ++step) {
        X11ScreenGrabber::Step next = grabber.next();
        using Action = X11ScreenGrabber::Step::Action;
        if (next.action == Action::deliverFrame)
            return next.buffer;
        if (next.action == Action::stop || !grabber.waitForChange(giveUp.get()).ok())
            return nullptr;
    }
    return nullptr;
}

bool samePicture(const Nv12Buffer& one, const Nv12Buffer& other)
{
    return one.size() == other.size() && std::memcmp(one.data(), other.data(), size_t(one.size())) == 0;
}

// Collects what a raw stream delivers.
struct Recording {
    int complete = 0;
    int idle = 0;
    Picture latest;
};

} // namespace

class X11CaptureTest : public QObject {
    Q_OBJECT

private:
    X11CaptureService m_service;
    std::unique_ptr<ScreenPreview> m_preview;
    Painter m_painter;
    xcb_atom_t m_testMonitor = 0;
    bool m_edidSet = false;

    // The first monitor, listed through the preview.
    CaptureDisplay listedDisplay()
    {
        m_preview->loadDisplays();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!m_preview->isLoadingDisplays(), kWaitMs); }();
        return {m_preview->selectedDisplayID(), 1920, 1080, 1.0, {}, {}};
    }

    std::shared_ptr<CaptureStream> record(const CaptureDisplay& display, Recording& recording,
                                          std::optional<qint64> excludedProcessID = std::nullopt)
    {
        CaptureStreamConfiguration configuration;
        configuration.excludedProcessID = excludedProcessID;
        configuration.width = int(display.width);
        configuration.height = int(display.height);
        auto stream = m_service.createStream(display, configuration).value();
        stream->setSampleHandler([&recording](const CaptureSample& sample) {
            if (sample.status == CaptureFrameStatus::complete) {
                ++recording.complete;
                recording.latest.buffer = sample.buffer;
            } else if (sample.status == CaptureFrameStatus::idle) {
                ++recording.idle;
            }
        });
        stream->start([](const Result<void>& result) { QVERIFY(result.ok()); });
        return stream;
    }

    // A 640x480 monitor at the top-left corner, removed after the test.
    xcb_atom_t addTestMonitor()
    {
        m_testMonitor = m_painter.addMonitor(QByteArrayLiteral("TESSAL-TEST"), QSize(640, 480));
        return m_testMonitor;
    }

    // Paints a white square and waits for a frame that shows it.
    void paintAndSee(const Recording& recording, const QRect& area)
    {
        const int before = recording.complete;
        m_painter.fill(area, kWhite);
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete > before, kWaitMs);
        VERIFY_COLOUR(recording.latest, area.topLeft() + QPoint(4, 4), kWhite);
    }

    void stopAndWait(const std::shared_ptr<CaptureStream>& stream)
    {
        bool stopped = false;
        stream->stop([&stopped](const Result<void>&) { stopped = true; });
        QTRY_VERIFY_WITH_TIMEOUT(stopped, kWaitMs);
    }

private Q_SLOTS:
    void init()
    {
        m_preview = std::make_unique<ScreenPreview>(m_service);
        m_painter.fill(QRect(0, 0, 1920, 1080), kBlack);
        m_painter.movePointer(QPoint(1900, 1060));
    }

    void cleanup()
    {
        m_preview.reset();
        m_painter.removeWindows();
        if (m_testMonitor)
            m_painter.removeMonitor(std::exchange(m_testMonitor, 0));
        if (m_edidSet)
            QVERIFY(m_painter.setFirstOutputEdid({}));
        m_edidSet = false;
    }

    // Xvfb's one output is called "screen" and has no EDID; one is set the
    // way a driver sets a monitor's.
    void listsTheMonitorWithItsTitle_data()
    {
        QTest::addColumn<QByteArray>("edid");
        QTest::addColumn<QString>("title");
        QTest::newRow("no EDID: the output's name") << QByteArray() << QStringLiteral("screen · 1920 × 1080");
        QTest::newRow("the EDID's product name")
            << edidBlock("DELL U2720Q\n ") << QStringLiteral("DELL U2720Q · 1920 × 1080");
        QTest::newRow("an EDID without a name: the output's name")
            << edidBlock("Unspecified\n ", 0xfe) << QStringLiteral("screen · 1920 × 1080");
        QTest::newRow("bytes that are no EDID: the output's name")
            << QByteArray(256, '\x5a') << QStringLiteral("screen · 1920 × 1080");
    }

    void listsTheMonitorWithItsTitle()
    {
        QFETCH(QByteArray, edid);
        QFETCH(QString, title);
        QVERIFY(m_service.screenRecordingAllowed());
        const quint32 output = m_painter.firstOutput();
        QVERIFY(output);
        if (!edid.isEmpty()) {
            m_edidSet = true;
            QVERIFY(m_painter.setFirstOutputEdid(edid));
        }

        listedDisplay();
        QCOMPARE(m_preview->displays().size(), 1);
        QCOMPARE(m_preview->displays().first().id, output);
        QCOMPARE(m_preview->displays().first().title, title);
        QCOMPARE(m_preview->selectedDisplayID(), output);
        QVERIFY(m_preview->errorMessage().isEmpty());
    }

    // Other blocking work filling Qt's global pool does not hold up the listing.
    void busyGlobalPoolDoesNotDelayDisplayListing()
    {
        BusyGlobalPool busy;
        QVERIFY(busy.holdsAll());
        bool listed = false;
        m_service.loadDisplays([&listed](const Result<QList<CaptureDisplay>>& displays) {
            QVERIFY(displays.ok());
            QCOMPARE(displays.value().size(), 1);
            listed = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(listed, kWaitMs);
    }

    void capturesAPatternAtItsPlace()
    {
        m_painter.fill(QRect(100, 200, 64, 32), kRed);
        m_painter.fill(QRect(1800, 1000, 40, 20), kWhite);
        m_painter.fill(QRect(0, 0, 2, 2), kBlue);
        listedDisplay();

        Picture picture;
        m_preview->setOnFrame([&picture](const CapturedVideoFrame& frame) { picture.buffer = frame.buffer; });
        m_preview->startCapture();
        QTRY_COMPARE_WITH_TIMEOUT(m_preview->phase(), ScreenPreview::Phase::running, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(picture.buffer != nullptr, kWaitMs);
        QCOMPARE(picture.buffer->width(), 1920);
        QCOMPARE(picture.buffer->height(), 1080);
        QCOMPARE(m_preview->captureWidth(), qint64(1920));

        // Corners of each drawn area and the pixels just outside them.
        const std::pair<QPoint, Colour> expected[]{
            {{0, 0}, kBlue},        {{1, 1}, kBlue},        {{2, 2}, kBlack},       {{100, 200}, kRed},
            {{163, 231}, kRed},     {{98, 200}, kBlack},    {{164, 231}, kBlack},   {{100, 198}, kBlack},
            {{100, 232}, kBlack},   {{1800, 1000}, kWhite}, {{1839, 1019}, kWhite}, {{1840, 1020}, kBlack},
        };
        for (const auto& [at, colour] : expected)
            VERIFY_COLOUR(picture, at, colour);
        // The unsized preview is a thumbnail of the screen: the red area lands at its share of it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_preview->image().isNull(), kWaitMs);
        const QImage preview = m_preview->image();
        QCOMPARE(preview.size(), ScreenPreview::fittedSize(QSize(1920, 1080), ScreenPreview::kLargestDefaultPreview));
        QVERIFY(preview.pixelColor(120 * preview.width() / 1920, 210 * preview.height() / 1080).red() > 240);

        m_preview->stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_preview->phase(), ScreenPreview::Phase::idle, kWaitMs);
        QVERIFY(m_preview->errorMessage().isEmpty());
    }

    void onlyChangesOnTheDisplayMakeFrames_data()
    {
        QTest::addColumn<bool>("elsewhere");
        QTest::newRow("unchanged screen") << false;
        QTest::newRow("changes on another monitor") << true;
    }

    void onlyChangesOnTheDisplayMakeFrames()
    {
        QFETCH(bool, elsewhere);
        CaptureDisplay display = listedDisplay();
        if (elsewhere) {
            const xcb_atom_t monitor = addTestMonitor();
            QVERIFY(monitor);
            display = {monitor, 640, 480, 1.0, {}, {}};
        }
        Recording recording;
        auto stream = record(display, recording);
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete >= 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(recording.idle >= 1, kWaitMs);
        // On a loaded machine damage from an earlier test can still arrive
        // now; count from a settled screen.
        QTest::qWait(300);
        const int settled = recording.complete;
        if (elsewhere) {
            m_painter.fill(QRect(1000, 700, 64, 64), kWhite);
            m_painter.movePointer(QPoint(1500, 900));
        }
        // Half a second is thirty grabs that would each make a frame.
        QTest::qWait(500);
        QCOMPARE(recording.complete, settled);

        paintAndSee(recording, QRect(320, 240, 16, 16));
        QVERIFY(!QTest::currentTestFailed());
        stopAndWait(stream);
    }

    void aRequestedFrameArrivesOnAStillScreen_data()
    {
        QTest::addColumn<int>("requested");
        QTest::newRow("no request") << 0;
        QTest::newRow("one request") << 1;
    }

    void aRequestedFrameArrivesOnAStillScreen()
    {
        QFETCH(int, requested);
        m_painter.fill(QRect(100, 200, 64, 32), kRed);
        Recording recording;
        auto stream = record(listedDisplay(), recording);
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete >= 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(recording.idle >= 1, kWaitMs);
        // Damage from an earlier test may still arrive on a loaded machine.
        QTest::qWait(300);
        const int settled = recording.complete;
        recording.latest.buffer.reset();

        if (requested)
            stream->requestFrame();
        // Half a second is thirty grabs, each of which could make a frame.
        QTest::qWait(500);
        QCOMPARE(recording.complete, settled + requested);
        if (requested) {
            QCOMPARE(recording.latest.buffer->width(), 1920);
            QCOMPARE(recording.latest.buffer->height(), 1080);
            VERIFY_COLOUR(recording.latest, QPoint(100, 200), kRed);
            VERIFY_COLOUR(recording.latest, QPoint(1000, 700), kBlack);
        }
        stopAndWait(stream);
    }

    void theCursorIsInThePicture()
    {
        m_painter.fill(QRect(0, 0, 1920, 1080), kSlate);
        m_painter.movePointer(QPoint(960, 540));
        Recording recording;
        auto stream = record(listedDisplay(), recording);
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete >= 1, kWaitMs);
        const QRect aroundCentre(944, 524, 32, 32);
        const QRect aroundCorner(284, 284, 32, 32);
        QVERIFY(marked(recording.latest, aroundCentre, kSlate));
        QVERIFY(!marked(recording.latest, aroundCorner, kSlate));

        // A moved pointer changes no window, yet makes a new picture.
        const int before = recording.complete;
        m_painter.movePointer(QPoint(300, 300));
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete > before, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(marked(recording.latest, aroundCorner, kSlate), kWaitMs);
        QVERIFY(!marked(recording.latest, aroundCentre, kSlate));
        stopAndWait(stream);
    }

    void aStillScreenLetsTheCaptureThreadSleep()
    {
        Recording recording;
        auto stream = record(listedDisplay(), recording);
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete >= 1 && recording.idle >= 1, kWaitMs);
        const int frames = recording.complete;
        const long before = captureThreadWakeUps();
        QVERIFY(before >= 0);
        QTest::qWait(1000);
        // It used to wake 60 times a second to ask where the pointer was.
        const long wakeUps = captureThreadWakeUps() - before;
        QVERIFY2(wakeUps <= 2, qPrintable(QStringLiteral("%1 wake-ups in a second").arg(wakeUps)));
        QCOMPARE(recording.complete, frames);

        // Asleep, it still sees the pointer move and the screen change.
        m_painter.movePointer(QPoint(500, 500));
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete > frames, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(recording.idle >= 2, kWaitMs);
        paintAndSee(recording, QRect(100, 100, 50, 50));
        QVERIFY(!QTest::currentTestFailed());
        stopAndWait(stream);
    }

    void onlyWhatChangedIsReadAndConverted_data()
    {
        QTest::addColumn<QRect>("filled");
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<int>("fewestRows");
        QTest::addColumn<int>("mostRows");
        // A clock's digits: their rows, rounded out to whole chroma rows.
        QTest::newRow("small area") << QRect(1780, 9, 120, 24) << QPoint(960, 540) << 24 << 26;
        // The rows the cursor left and the rows it entered.
        QTest::newRow("pointer only") << QRect() << QPoint(300, 200) << 2 << 2 * 64 + 4;
        QTest::newRow("whole screen") << QRect(0, 0, 1920, 1080) << QPoint(960, 540) << 1080 << 1080;
    }

    void onlyWhatChangedIsReadAndConverted()
    {
        QFETCH(QRect, filled);
        QFETCH(QPoint, pointer);
        QFETCH(int, fewestRows);
        QFETCH(int, mostRows);
        const CaptureDisplay display = listedDisplay();
        // Rows that differ, so that a row converted from the wrong place shows.
        for (int band = 0; band < 1080; band += 60)
            m_painter.fill(QRect(0, band, 1920, 30), band % 120 ? kRed : kBlue);
        m_painter.movePointer(QPoint(960, 540));
        CaptureStreamConfiguration configuration;
        configuration.width = 1920;
        configuration.height = 1080;
        auto opened = X11ScreenGrabber::open({}, display.id, configuration, -1);
        QVERIFY2(opened.ok(), qPrintable(opened.ok() ? QString() : opened.error().description()));
        X11ScreenGrabber& grabber = *opened.value();
        QVERIFY(nextPicture(grabber));
        QCOMPARE(grabber.lastWork().rows, 1080);

        if (!filled.isEmpty())
            m_painter.fill(filled, kWhite);
        m_painter.movePointer(pointer);
        const auto changed = nextPicture(grabber);
        QVERIFY(changed);
        QVERIFY2(grabber.lastWork().rows >= fewestRows && grabber.lastWork().rows <= mostRows,
                 qPrintable(QString::number(grabber.lastWork().rows)));

        // The same as a picture made afresh from the whole screen.
        grabber.markChanged();
        const auto whole = nextPicture(grabber);
        QVERIFY(whole);
        QCOMPARE(grabber.lastWork().rows, 1080);
        QVERIFY(samePicture(*changed, *whole));
    }

    // The rows are read and converted a slice at a time: a cursor is drawn
    // whole at every height, also across the seam between two slices. A
    // column at the edge that changes every time makes each picture a full
    // read, which the cursor's rows alone would not be.
    void theCursorIsDrawnWholeAtEveryHeight()
    {
        m_painter.fill(QRect(0, 0, 1920, 1080), kSlate);
        constexpr int kBox = 32;
        const auto cursorBox = [](const Nv12Buffer& picture, QPoint pointer) {
            QByteArray box;
            for (int row = pointer.y() - kBox / 2; row < pointer.y() + kBox / 2; ++row)
                box.append(reinterpret_cast<const char*>(picture.yPlane()) + qsizetype(row) * picture.yStride()
                               + pointer.x() - kBox / 2,
                           kBox);
            return box;
        };
        m_painter.movePointer(QPoint(960, kBox));
        CaptureStreamConfiguration configuration;
        configuration.width = 1920;
        configuration.height = 1080;
        auto opened = X11ScreenGrabber::open({}, listedDisplay().id, configuration, -1);
        QVERIFY(opened.ok());
        X11ScreenGrabber& grabber = *opened.value();
        const auto first = nextPicture(grabber);
        QVERIFY(first);
        const QByteArray expected = cursorBox(*first, QPoint(960, kBox));
        QVERIFY(expected.count(expected.front()) < expected.size());
        for (int y = kBox + 1; y <= 1080 - kBox; ++y) {
            m_painter.fill(QRect(1919, 0, 1, 1080), y % 2 ? kRed : kBlue);
            m_painter.movePointer(QPoint(960, y));
            const auto picture = nextPicture(grabber);
            QVERIFY(picture);
            QVERIFY2(cursorBox(*picture, QPoint(960, y)) == expected, qPrintable(QStringLiteral("at row %1").arg(y)));
        }
    }

    void theHostsOwnWindowsAreBlackedOut_data()
    {
        QTest::addColumn<bool>("framed");
        QTest::newRow("top-level window") << false;
        QTest::newRow("window in a window manager's frame") << true;
    }

    void theHostsOwnWindowsAreBlackedOut()
    {
        QFETCH(bool, framed);
        m_painter.fill(QRect(0, 0, 1920, 1080), kSlate);
        listedDisplay();
        const QPoint insideOwn(300, 250);
        const QPoint insideOtherOnly(800, 300);
        int ownShown = 0;
        Picture latest;
        m_preview->setOnFrame([&](const CapturedVideoFrame& frame) {
            latest.buffer = frame.buffer;
            ownShown += latest.shows(insideOwn, kRed) || latest.shows(insideOtherOnly, kRed) ? 1 : 0;
        });
        m_preview->startCapture();
        QTRY_VERIFY_WITH_TIMEOUT(latest.buffer != nullptr, kWaitMs);

        // Ours, made second, lies on top of another process's window. Ours is
        // mapped first, so a picture that shows the other one was read with
        // ours mapped.
        constexpr quint32 kOtherProcess = 1;
        const xcb_window_t other = m_painter.addWindow(QRect(600, 200, 300, 200), kBlue, kOtherProcess, false);
        const xcb_window_t own = m_painter.addWindow(QRect(200, 150, 500, 200), kRed, quint32(getpid()), framed);
        m_painter.show(own, true);
        m_painter.show(other, true);
        QTRY_VERIFY_WITH_TIMEOUT(latest.shows(insideOtherOnly, kBlue), kWaitMs);
        const std::pair<QPoint, Colour> expected[]{
            {insideOwn, kBlack},  {{202, 152}, kBlack}, {{699, 349}, kBlack}, {{650, 250}, kBlack},
            {{199, 250}, kSlate}, {{300, 350}, kSlate}, {{700, 250}, kBlue},
        };
        for (const auto& [at, colour] : expected)
            VERIFY_COLOUR(latest, at, colour);

        // Moved further onto the other window, then unmapped: what ours
        // uncovers comes back each time, and it stays black wherever it is.
        m_painter.moveWindow(own, QPoint(650, 150));
        QTRY_VERIFY_WITH_TIMEOUT(latest.shows(QPoint(620, 250), kBlue), kWaitMs);
        VERIFY_COLOUR(latest, insideOtherOnly, kBlack);
        m_painter.show(own, false);
        QTRY_VERIFY_WITH_TIMEOUT(latest.shows(insideOtherOnly, kBlue), kWaitMs);
        QCOMPARE(ownShown, 0);
    }

    // The host's own window repainting itself (its live preview) is black in
    // the picture either way: it makes no frame, so a still screen stays idle.
    void drawingInsideTheHostsOwnWindowMakesNoFrame()
    {
        m_painter.fill(QRect(0, 0, 1920, 1080), kSlate);
        const xcb_window_t own = m_painter.addWindow(QRect(200, 150, 500, 200), kRed, quint32(getpid()), false);
        m_painter.show(own, true);
        Recording recording;
        auto stream = record(listedDisplay(), recording, getpid());
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete >= 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(recording.idle >= 1, kWaitMs);
        QTest::qWait(300);
        const int settled = recording.complete;
        VERIFY_COLOUR(recording.latest, QPoint(300, 250), kBlack);

        for (int i = 0; i < 10; ++i)
            m_painter.fill(QRect(10 * i, 10, 100, 50), i % 2 ? kWhite : kBlue, own);
        // Half a second is thirty grabs that would each make a frame.
        QTest::qWait(500);
        QCOMPARE(recording.complete, settled);

        // Damage that reaches past the window still counts.
        m_painter.fill(QRect(690, 340, 40, 40), kWhite);
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete > settled, kWaitMs);
        VERIFY_COLOUR(recording.latest, QPoint(720, 370), kWhite);
        stopAndWait(stream);
    }

    void stopWhileStartingEndsIdle()
    {
        listedDisplay();
        bool sawRunning = false;
        connect(m_preview.get(), &ScreenPreview::phaseChanged, this,
                [&] { sawRunning = sawRunning || m_preview->phase() == ScreenPreview::Phase::running; });
        m_preview->startCapture();
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::starting);
        m_preview->stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_preview->phase(), ScreenPreview::Phase::idle, kWaitMs);
        // Long enough for a late start confirmation to arrive.
        QTest::qWait(200);
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
        QVERIFY(!sawRunning);
        QCOMPARE(m_preview->framesReceived(), qint64(0));
        QVERIFY(m_preview->errorMessage().isEmpty());
    }

    void aVanishedMonitorStopsTheCapture()
    {
        const xcb_atom_t monitor = addTestMonitor();
        QVERIFY(monitor);
        listedDisplay();
        const auto listed = m_preview->displays();
        const auto choice = std::find_if(listed.cbegin(), listed.cend(),
                                         [&](const DisplayChoice& display) { return display.id == monitor; });
        QVERIFY2(choice != listed.cend(), "the monitor without outputs is listed by its name atom");
        QCOMPARE(choice->title, QStringLiteral("TESSAL-TEST · 640 × 480"));

        QStringList failures;
        m_preview->setOnFailure([&](const QString& description) { failures.append(description); });
        m_preview->setSelectedDisplayID(monitor);
        m_preview->startCapture();
        QTRY_VERIFY_WITH_TIMEOUT(m_preview->framesReceived() >= 1, kWaitMs);
        QCOMPARE(m_preview->captureWidth(), qint64(640));

        m_painter.removeMonitor(std::exchange(m_testMonitor, 0));
        QTRY_COMPARE_WITH_TIMEOUT(m_preview->phase(), ScreenPreview::Phase::idle, kWaitMs);
        QCOMPARE(failures, QStringList{QStringLiteral("The captured display is no longer available.")});
        QCOMPARE(m_preview->errorMessage(),
                 QStringLiteral("Screen capture stopped: The captured display is no longer available."));
    }

    // A stopped server answers nothing; the capture ends within the reply
    // limit instead of waiting for ever, and an owner that quits meanwhile
    // is not held up.
    void aHungServerStopsTheCapture()
    {
        const pid_t server = pid_t(qEnvironmentVariableIntValue("TESSAL_XVFB_PID"));
        QVERIFY2(server > 0, "with-xvfb tells the server's process id");
        const CaptureDisplay display = listedDisplay();
        Recording recording;
        auto stream = record(display, recording);
        QStringList failures;
        stream->setStoppedHandler([&](const QString& description) { failures.append(description); });
        Recording abandoned;
        auto quitting = record(display, abandoned);
        QTRY_VERIFY_WITH_TIMEOUT(recording.complete >= 1 && abandoned.complete >= 1, kWaitMs);

        QCOMPARE(::kill(server, SIGSTOP), 0);
        const auto resume = qScopeGuard([server] { ::kill(server, SIGCONT); });
        QElapsedTimer sinceRequest;
        sinceRequest.start();
        stream->requestFrame();
        quitting->requestFrame();
        QTest::qWait(200);
        QElapsedTimer clock;
        clock.start();
        quitting.reset();
        QVERIFY2(clock.elapsed() < kPromisedReplyLimitMs / 2,
                 qPrintable(QStringLiteral("the stream took %1 ms to go").arg(clock.elapsed())));

        // The limit docs/desktops.md promises, with room for a busy machine: a
        // limit of another scale fails here.
        QTRY_VERIFY_WITH_TIMEOUT(!failures.isEmpty(), kPromisedReplyLimitMs + kReplyLimitSlackMs);
        QVERIFY2(sinceRequest.elapsed() >= kPromisedReplyLimitMs - kReplyLimitSlackMs,
                 qPrintable(QStringLiteral("the capture gave up after %1 ms").arg(sinceRequest.elapsed())));
        QCOMPARE(failures, QStringList{QStringLiteral("The X server stopped answering.")});
    }

    // Last, because it ends the X server.
    void aLostServerStopsTheCapture()
    {
        const qint64 serverPid = qEnvironmentVariableIntValue("TESSAL_XVFB_PID");
        QVERIFY2(serverPid > 0, "with-xvfb tells the server's process id");
        listedDisplay();
        QStringList failures;
        m_preview->setOnFailure([&](const QString& description) { failures.append(description); });
        m_preview->startCapture();
        QTRY_COMPARE_WITH_TIMEOUT(m_preview->phase(), ScreenPreview::Phase::running, kWaitMs);

        QCOMPARE(::kill(pid_t(serverPid), SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_preview->phase(), ScreenPreview::Phase::idle, kWaitMs);
        QCOMPARE(failures, QStringList{QStringLiteral("The connection to the X server was lost.")});
        QCOMPARE(m_preview->errorMessage(),
                 QStringLiteral("Screen capture stopped: The connection to the X server was lost."));
        QVERIFY(m_preview->image().isNull());
    }
};

QTEST_GUILESS_MAIN(X11CaptureTest)
#include "tst_X11Capture.moc"
