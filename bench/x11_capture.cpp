// Cost of capturing a 1920x1080 X screen: frames per second while the screen
// changes all the time, CPU time of this process per captured frame, and CPU
// use while the screen stays still. The capture runs as in the host: a
// ScreenPreview on an X11CaptureService, with the preview image, on a screen
// with top-level windows as a desktop has them, one of them this process's.
//
// Starts its own Xvfb: the program runs itself again under
// tests/integration/with-xvfb and never touches the user's display. The X
// server's work (copying each picture into shared memory, and drawing the
// painter's small changes) is shown beside this process's.
#include "media/ScreenPreview.h"
#include "platform/linux/X11CaptureService.h"
#include "platform/linux/X11Connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the X server, read from /proc; 0 when unknown.
double serverCpuSeconds()
{
    const char* pid = std::getenv("TESSAL_XVFB_PID");
    if (!pid)
        return 0;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid)));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // utime and stime are fields 14 and 15; the command name before them ends with ')'.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Keeps changing the screen from a client of its own, until told to stop.
// Its own CPU time is reported so that it can be left out of the capture's.
class Painter {
public:
    // Paints the top-left 64x64 pixels of `window`, the root window when none is named.
    void start(xcb_window_t window = XCB_NONE)
    {
        m_quit = false;
        m_thread = std::thread([this, window] {
            X11Connection connection = X11Connection::open({}).value();
            xcb_connection_t* c = connection.get();
            const xcb_window_t target = window == XCB_NONE ? connection.root() : window;
            const xcb_gcontext_t gc = xcb_generate_id(c);
            xcb_create_gc(c, gc, connection.root(), 0, nullptr);
            quint32 colour = 0;
            while (!m_quit) {
                colour = (colour + 0x030507) & 0xffffff;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t corner{0, 0, 64, 64};
                xcb_poly_fill_rectangle(c, target, gc, 1, &corner);
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                std::this_thread::sleep_for(kPaintInterval);
            }
            m_cpuSeconds = threadCpuSeconds();
        });
    }

    // Returns the painter's CPU seconds.
    double stop()
    {
        m_quit = true;
        m_thread.join();
        return m_cpuSeconds;
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_quit = false;
    double m_cpuSeconds = 0;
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

    // One measured stretch: the frames captured meanwhile, its length, and
    // the CPU of this process (the painter's own left out) and of the X server.
    struct Stretch {
        qint64 frames;
        double seconds;
        double cpu;
        double server;
    };
    const auto measureStretch = [&frames](Painter* painter) {
        const qint64 framesBefore = frames;
        const double cpuBefore = processCpuSeconds();
        const double serverBefore = serverCpuSeconds();
        QElapsedTimer clock;
        clock.start();
        runFor(kMeasureMs);
        const double seconds = double(clock.elapsed()) / 1000;
        const qint64 captured = frames - framesBefore;
        const double painterCpu = painter ? painter->stop() : 0;
        return Stretch{captured, seconds, processCpuSeconds() - cpuBefore - painterCpu,
                       serverCpuSeconds() - serverBefore};
    };

    Painter painter;
    painter.start();
    runFor(500);
    const Stretch changing = measureStretch(&painter);
    const double perFrame = 1000 / double(std::max<qint64>(changing.frames, 1));
    std::printf("changing screen: %.1f frames per second\n", double(changing.frames) / changing.seconds);
    std::printf("  this process: %.2f ms CPU per frame, %.1f %% of one core\n", changing.cpu * perFrame,
                changing.cpu * 100 / changing.seconds);
    std::printf("  X server:     %.2f ms CPU per frame, %.1f %% of one core\n", changing.server * perFrame,
                changing.server * 100 / changing.seconds);

    runFor(1000);
    const Stretch still = measureStretch(nullptr);
    std::printf("static screen: %lld frames in %.1f s; this process %.2f %% of one core, X server %.2f %%\n",
                static_cast<long long>(still.frames), still.seconds, still.cpu * 100 / still.seconds,
                still.server * 100 / still.seconds);

    // This process's own window repainting (as the host's live preview does)
    // is black in the picture either way: it should cost no frames.
    painter.start(ownWindow);
    runFor(1000);
    const Stretch own = measureStretch(&painter);
    std::printf("static screen, this process's window repainting: %lld frames in %.1f s; this process %.2f %% of "
                "one core, X server %.2f %%\n",
                static_cast<long long>(own.frames), own.seconds, own.cpu * 100 / own.seconds,
                own.server * 100 / own.seconds);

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
