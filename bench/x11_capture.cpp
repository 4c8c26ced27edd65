// Cost of capturing a 1920x1080 X screen: frames per second, CPU of this
// process and of the X server, and how often this process wakes, while the
// whole screen changes, a small area changes fast, a clock ticks, only the
// pointer moves, and nothing changes. The capture runs as in the host: a
// ScreenPreview on an X11CaptureService, with the preview image, on a screen
// with top-level windows as a desktop has them, one of them this process's.
//
// Starts its own Xvfb: the program runs itself again under
// tests/integration/with-xvfb and never touches the user's display. The X
// server's work (copying each picture into shared memory, and drawing the
// painter's small changes) is shown beside this process's.
#include "ProcessCpu.h"
#include "media/ScreenPreview.h"
#include "platform/linux/x11/X11CaptureService.h"
#include "platform/linux/x11/X11Connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <xcb/xtest.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char kUnderXvfb[] = "TESSAL_BENCH_UNDER_XVFB";
constexpr int kMeasureMs = 5000;
// The painter changes a corner of the screen this often, faster than the capture rate.
constexpr auto kPaintInterval = std::chrono::milliseconds(4);
// Top-level windows of other programs; every third one is shown.
constexpr int kOtherWindows = 99;

// CPU seconds of the X server; 0 when unknown.
double serverCpuSeconds()
{
    const char* pid = std::getenv("TESSAL_XVFB_PID");
    return pid ? cpuSecondsOf(QByteArray(pid).toLongLong()) : 0;
}

// Voluntary context switches of all threads: how often this process slept and was woken.
long processWakeUps()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Keeps changing the screen (or moving the pointer) from a client of its
// own, until told to stop. Its own CPU time is reported so that it can be
// left out of the capture's.
class Painter {
public:
    struct Spent {
        double cpuSeconds = 0;
        long wakeUps = 0;
    };

    struct Work {
        // Filled with a new colour each time; empty for none.
        xcb_rectangle_t area{0, 0, 0, 0};
        // The window painted in; the root window when none is named.
        xcb_window_t window = XCB_NONE;
        // Moves the pointer by one pixel each time, to and fro.
        bool movesPointer = false;
        std::chrono::milliseconds interval = kPaintInterval;
    };

    void start(const Work& work)
    {
        m_quit = false;
        m_thread = std::thread([this, work] {
            X11Connection connection = X11Connection::open({}).value();
            xcb_connection_t* c = connection.get();
            const xcb_window_t target = work.window == XCB_NONE ? connection.root() : work.window;
            const xcb_gcontext_t gc = xcb_generate_id(c);
            xcb_create_gc(c, gc, connection.root(), 0, nullptr);
            quint32 colour = 0;
            int step = 0;
            while (!m_quit) {
                if (work.area.width > 0) {
                    colour = (colour + 0x030507) & 0xffffff;
                    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                    xcb_poly_fill_rectangle(c, target, gc, 1, &work.area);
                }
                if (work.movesPointer) {
                    ++step;
                    const qint16 x = qint16(900 + (step / 200 % 2 ? 200 - step % 200 : step % 200));
                    // As a device moves it (XTEST, as remote input does), not a warp.
                    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection.root(), x, 500, 0);
                }
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                rusage usage{};
                getrusage(RUSAGE_THREAD, &usage);
                const std::lock_guard lock(m_spentMutex);
                m_spent = {threadCpuSeconds(), usage.ru_nvcsw};
                std::this_thread::sleep_for(work.interval);
            }
        });
    }

    void stop()
    {
        m_quit = true;
        m_thread.join();
    }

    // What the painter's thread has used so far: CPU seconds and wake-ups.
    Spent spent()
    {
        const std::lock_guard lock(m_spentMutex);
        return m_spent;
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_quit = false;
    std::mutex m_spentMutex;
    Spent m_spent;
};

// Puts windows on the screen, so that finding this process's own windows
// costs what it would on a desktop: other programs' windows, most of them
// hidden as toolkits keep them, and one shown window of this process on top,
// away from the painted corner. They last as long as the connection; the
// window of this process is returned with it.
std::pair<X11Connection, xcb_window_t> openDesktop()
{
    X11Connection connection = X11Connection::open({}).value();
    xcb_connection_t* c = connection.get();
    xcb_window_t ownWindow = XCB_NONE;
    static constexpr char kPidAtomName[] = "_NET_WM_PID";
    xcb_intern_atom_reply_t* atom
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(kPidAtomName) - 1, kPidAtomName), nullptr);
    for (int i = 0; i <= kOtherWindows; ++i) {
        const bool own = i == kOtherWindows;
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection.root(), qint16(100 + 8 * i), qint16(100 + 4 * i),
                          320, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        const quint32 process = own ? quint32(getpid()) : quint32(10000 + i);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &process);
        if (own || i % 3 == 0)
            xcb_map_window(c, window);
        if (own)
            ownWindow = window;
    }
    free(atom);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return {std::move(connection), ownWindow};
}

// Runs the event loop for a while.
void runFor(int milliseconds)
{
    QTimer::singleShot(milliseconds, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}

int measure()
{
    const auto [desktop, ownWindow] = openDesktop();
    X11CaptureService service;
    ScreenPreview preview(service);
    qint64 frames = 0;
    preview.setOnFrame([&frames](const CapturedVideoFrame&) { ++frames; });

    preview.loadDisplays();
    while (preview.isLoadingDisplays())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    preview.startCapture();
    runFor(1000);
    if (preview.phase() != ScreenPreview::Phase::running) {
        std::fprintf(stderr, "capture did not start: %s\n", qPrintable(preview.errorMessage()));
        return 1;
    }
    std::printf("capture of %lldx%lld, NV12, at most 60 frames per second\n",
                static_cast<long long>(preview.captureWidth()), static_cast<long long>(preview.captureHeight()));
    std::printf("%d windows of other programs (%d shown) and one shown window of this process\n", kOtherWindows,
                kOtherWindows / 3);

    // One measured stretch: the frames captured meanwhile, its length, the
    // CPU of this process (the painter's own left out) and of the X server,
    // and how often this process went to sleep and woke again.
    const auto measure = [&frames](const char* name, std::optional<Painter::Work> work) {
        Painter painter;
        if (work)
            painter.start(*work);
        // Lets the capture settle into what the new stretch asks of it.
        runFor(1000);
        const Painter::Spent painterBefore = painter.spent();
        const qint64 framesBefore = frames;
        const double cpuBefore = processCpuSeconds();
        const double serverBefore = serverCpuSeconds();
        const long wakeUpsBefore = processWakeUps();
        QElapsedTimer clock;
        clock.start();
        runFor(kMeasureMs);
        const double seconds = double(clock.elapsed()) / 1000;
        const qint64 captured = frames - framesBefore;
        const Painter::Spent painterAfter = painter.spent();
        const long wakeUps = processWakeUps() - wakeUpsBefore - (painterAfter.wakeUps - painterBefore.wakeUps);
        const double cpu = processCpuSeconds() - cpuBefore - (painterAfter.cpuSeconds - painterBefore.cpuSeconds);
        const double server = serverCpuSeconds() - serverBefore;
        if (work)
            painter.stop();
        std::printf("%s\n", name);
        std::printf("  %.1f frames per second, %.0f wake-ups per second\n", double(captured) / seconds,
                    double(wakeUps) / seconds);
        const double perFrame = captured > 0 ? 1000 / double(captured) : 0;
        std::printf("  this process: %5.2f %% of one core, %.2f ms per frame\n", cpu * 100 / seconds, cpu * perFrame);
        std::printf("  X server:     %5.2f %% of one core, %.2f ms per frame\n", server * 100 / seconds,
                    server * perFrame);
    };

    const auto whole = [](const xcb_screen_t& screen) {
        return xcb_rectangle_t{0, 0, screen.width_in_pixels, screen.height_in_pixels};
    };
    const xcb_screen_t& screen = desktop.screen();
    measure("whole screen changing", Painter::Work{whole(screen)});
    measure("64x64 corner changing every 4 ms", Painter::Work{{0, 0, 64, 64}});
    measure("a clock: 120x24 pixels changing once a second",
            Painter::Work{{1780, 8, 120, 24}, XCB_NONE, false, std::chrono::seconds(1)});
    measure("pointer moving, nothing else", Painter::Work{{0, 0, 0, 0}, XCB_NONE, true});
    measure("still screen", std::nullopt);
    // This process's own window repainting (as the host's live preview does)
    // is black in the picture either way: it should cost no frames.
    measure("still screen, this process's window repainting", Painter::Work{{0, 0, 64, 64}, ownWindow});

    preview.stop();
    while (preview.phase() != ScreenPreview::Phase::idle)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (!std::getenv(kUnderXvfb)) {
        setenv(kUnderXvfb, "1", 1);
        std::fflush(stdout);
        const char* script = TESSAL_WITH_XVFB;
        execl(script, script, argv[0], static_cast<char*>(nullptr));
        std::perror("could not start " TESSAL_WITH_XVFB);
        return 1;
    }
    QCoreApplication application(argc, argv);
    return measure();
}
