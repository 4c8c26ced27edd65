// Cost of capturing the same moving pictures on each desktop backend:
// 1920x1080 full-screen test patterns drawn by gst-launch-1.0 at 60 frames a
// second (a ball moving on black: a small area changes; colour bars scrolling
// sideways: the whole picture changes) on a private X server (Xvfb), on a
// private headless GNOME desktop (mutter, software rendering) and on a
// private headless sway (wlroots, pixman renderer), and on the same GNOME
// through the desktop portal (a screen cast restored from a seeded token,
// read from the portal's PipeWire remote). For each it
// prints the pictures captured per second, the CPU of this process (the
// host's capture: reading and converting to NV12), of the compositor and of
// the drawing client, this process's CPU per captured picture, and this
// process's and the compositor's CPU while the screen is still. On GNOME
// (mutter and the portal) it also measures a pointer that circles on the
// still screen, with the cursor drawn into the pictures by mutter
// ("embedded") and sent beside them for the host to draw ("metadata"): the
// host's and mutter's CPU for each. The pointer is moved by a remote-desktop
// session of its own that is not read. Headless mutter draws its cursor in
// software, so every move renders a picture there in either mode; what the
// host's reading costs where the compositor sends buffers that only move the
// cursor (mutter with a hardware cursor) is measured on a PipeWire node of the
// bench's own, against whole pictures with the cursor drawn in.
//
// The capture runs as in the host: the backend chosen from the session
// (LinuxHostServices), its capture service, one stream at the display's size.
// The program runs itself again under tests/integration/with-xvfb,
// with-mutter and with-sway and never touches the user's desktop.
#include "EventLoopWaits.h"
#include "ProcessCpu.h"
#include "host/LinuxHostServices.h"
#include "platform/CaptureService.h"
#include "platform/linux/PipeWireFrames.h"
#include "platform/linux/SessionBus.h"
#include "platform/linux/gnome/MutterRemoteSession.h"
#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalCapabilities.h"
#include "platform/linux/portal/PortalCaptureStream.h"
#include "support/PipeWireSource.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char kMeasureFlag[] = "--measure";
constexpr int kStillMs = 5000;
constexpr int kSettleMs = 3000;
constexpr int kMeasureMs = 10000;
// The longest wait for the desktop's answer.
constexpr int kReplyMs = 30000;
// The headless GNOME's one virtual monitor.
constexpr char kMutterConnector[] = "Meta-0";
// The circling pointer: moves a second, and moves a turn.
constexpr int kPointerMovesPerSecond = 60;
constexpr int kMovesPerTurn = 120;
// Each cursor mode is measured this often, the two in turn, for a range.
constexpr int kCursorRuns = 3;

qint64 compositorPid()
{
    if (const char* xvfb = std::getenv("TESSAL_XVFB_PID"))
        return QByteArray(xvfb).toLongLong();
    QFile file(qEnvironmentVariable(qEnvironmentVariableIsSet("TESSAL_SWAY_PIDFILE") ? "TESSAL_SWAY_PIDFILE"
                                                                                     : "TESSAL_MUTTER_PIDFILE"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

void wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Spent {
    double self = 0;
    double compositor = 0;
    double client = 0;
};

// CPU of this process, the compositor and the client over `milliseconds`,
// and the pictures counted meanwhile.
Spent measureFor(int milliseconds, qint64 compositor, qint64 client, const qint64& pictures, qint64* counted)
{
    const Spent before{processCpuSeconds(), cpuSecondsOf(compositor), cpuSecondsOf(client)};
    const qint64 first = pictures;
    wait(milliseconds);
    *counted = pictures - first;
    const double seconds = milliseconds / 1000.0;
    return {(processCpuSeconds() - before.self) / seconds * 100,
            (cpuSecondsOf(compositor) - before.compositor) / seconds * 100,
            (cpuSecondsOf(client) - before.client) / seconds * 100};
}

// The portal's capture of the GNOME screen: a screen cast whose token the
// permission store was given, as an earlier answer of the user leaves it.
std::shared_ptr<CaptureStream> portalStream(GDBusConnection* connection, const PortalCapabilities& capabilities,
                                            const CaptureStreamConfiguration& configuration,
                                            quint32 cursorModes = ~0u)
{
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString seed = QFileInfo(qEnvironmentVariable("TESSAL_WITH_MUTTER")).dir().filePath(
        QStringLiteral("seed-screencast-token"));
    if (QProcess::execute(seed, {QStringLiteral("GNOME"), token}) != 0)
        return nullptr;
    PortalSession::Options options;
    options.devices = false;
    options.cursorModes = capabilities.values().cursorModes & cursorModes;
    options.persists = true;
    options.restoreToken = token;
    return std::make_shared<PortalCaptureStream>(
        0, configuration, std::make_shared<std::vector<PortalCaptureStream::Active>>(), nullptr,
        [connection, options](bool, QObject* parent) { return new PortalSession(connection, options, parent); },
        nullptr);
}

// A capture of the GNOME screen for the circling pointer, in one cursor
// mode: mutter's screen cast read by the host's PipeWire reading, or the
// portal's capture stream. Counts its pictures.
class CursorCapture {
public:
    bool start(bool metadata, GDBusConnection* portal, const PortalCapabilities* capabilities,
               const CaptureStreamConfiguration& configuration)
    {
        if (portal) {
            m_stream = portalStream(portal, *capabilities, configuration,
                                    metadata ? ~0u : ~PortalBus::kCursorMetadata);
            if (!m_stream)
                return false;
            m_stream->setSampleHandler([this](const CaptureSample& sample) {
                if (sample.status == CaptureFrameStatus::complete && sample.buffer)
                    ++pictures;
            });
            std::optional<Result<void>> started;
            m_stream->start([&started](const Result<void>& result) { started = result; });
            return waitOnEventLoop([&] { return started.has_value(); }, kReplyMs) && started->ok();
        }
        m_session = std::make_unique<MutterRemoteSession>(
            QString::fromLatin1(kMutterConnector),
            metadata ? MutterRemoteSession::kCursorMetadata : MutterRemoteSession::kCursorEmbedded);
        std::optional<Result<quint32>> node;
        m_session->start([&node](const Result<quint32>& started) { node = started; });
        if (!waitOnEventLoop([&] { return node.has_value(); }, kReplyMs) || !node->ok())
            return false;
        m_frames = std::make_unique<PipeWireFrames>(node->value(), QSize(configuration.width, configuration.height),
                                                    configuration.maximumFramesPerSecond, configuration.queueDepth,
                                                    metadata);
        m_frames->setPictureHandler([this](std::shared_ptr<const Nv12Buffer>) { ++pictures; });
        return m_frames->start().ok();
    }

    void stop()
    {
        if (m_stream) {
            bool stopped = false;
            m_stream->stop([&stopped](const Result<void>&) { stopped = true; });
            waitOnEventLoop([&] { return stopped; }, kReplyMs);
        }
        m_frames.reset();
        m_session.reset();
    }

    qint64 pictures = 0;

private:
    std::shared_ptr<CaptureStream> m_stream;
    std::unique_ptr<MutterRemoteSession> m_session;
    std::unique_ptr<PipeWireFrames> m_frames;
};

// The pointer circling on the still GNOME screen, captured with the cursor
// embedded and as metadata, kCursorRuns times each, in turn.
int measureCursor(const char* desktopName, GDBusConnection* portal, const PortalCapabilities* capabilities,
                  const CaptureStreamConfiguration& configuration)
{
    MutterRemoteSession mover(QString::fromLatin1(kMutterConnector), MutterRemoteSession::kCursorHidden);
    std::optional<Result<quint32>> moverStarted;
    mover.start([&moverStarted](const Result<quint32>& started) { moverStarted = started; });
    if (!waitOnEventLoop([&] { return moverStarted.has_value(); }, kReplyMs) || !moverStarted->ok()) {
        std::printf("could not move the pointer\n");
        return 1;
    }
    int move = 0;
    QTimer circling;
    circling.setInterval(1000 / kPointerMovesPerSecond);
    QObject::connect(&circling, &QTimer::timeout, [&] {
        const double angle = 2 * M_PI * (move++ % kMovesPerTurn) / kMovesPerTurn;
        const double radius = configuration.height / 3.0;
        mover.movePointer(configuration.width / 2.0 + radius * std::cos(angle),
                          configuration.height / 2.0 + radius * std::sin(angle));
    });
    const qint64 compositor = compositorPid();
    int failed = 0;
    for (int run = 0; run < kCursorRuns; ++run) {
        for (const bool metadata : {false, true}) {
            CursorCapture capture;
            if (!capture.start(metadata, portal, capabilities, configuration)) {
                std::printf("the cursor capture did not start\n");
                failed = 1;
                continue;
            }
            circling.start();
            wait(kSettleMs);
            qint64 counted = 0;
            const Spent spent = measureFor(kMeasureMs, compositor, 0, capture.pictures, &counted);
            circling.stop();
            capture.stop();
            std::printf("%-15s %-10s %5.1f pictures/s  host %5.1f %%  compositor %5.1f %%  (cursor %s, run %d)\n",
                        desktopName, "cursor", counted / (kMeasureMs / 1000.0), spent.self, spent.compositor,
                        metadata ? "metadata" : "embedded", run + 1);
            std::fflush(stdout);
            wait(kSettleMs);
        }
    }
    mover.stop();
    return failed;
}

PipeWireSource::Cursor cursorAt(quint32 id, QPoint position, std::optional<QSize> shape = std::nullopt)
{
    PipeWireSource::Cursor cursor;
    cursor.id = id;
    cursor.position = position;
    cursor.shape = shape;
    return cursor;
}

// A pointer circling on a still picture of the bench's own PipeWire node:
// buffers that only move the cursor, or whole pictures with the cursor drawn
// in, kCursorRuns times each, in turn; the CPU of the reading's thread.
int measureCursorOnlyBuffers(const CaptureStreamConfiguration& configuration)
{
    const QSize size(configuration.width, configuration.height);
    constexpr QSize kCursor(24, 24);
    constexpr quint8 kLevel = 0x40;
    // PipeWireFrames' thread.
    const QByteArray reading = "tessal-capture";
    PipeWireSource source(size);
    if (!waitOnEventLoop([&] { return source.node() != 0; }, kReplyMs)) {
        std::printf("no PipeWire node of the bench's own\n");
        return 1;
    }
    PipeWireFrames frames(source.node(), size, configuration.maximumFramesPerSecond, configuration.queueDepth, true);
    qint64 pictures = 0;
    frames.setPictureHandler([&pictures](std::shared_ptr<const Nv12Buffer>) { ++pictures; });
    if (!frames.start().ok() || !waitOnEventLoop([&] { return source.streaming(); }, kReplyMs)) {
        std::printf("the bench's PipeWire node could not be read\n");
        return 1;
    }
    bool metadata = false;
    int move = 0;
    bool sent = true;
    QTimer circling;
    circling.setInterval(1000 / kPointerMovesPerSecond);
    QObject::connect(&circling, &QTimer::timeout, [&] {
        const double angle = 2 * M_PI * (move++ % kMovesPerTurn) / kMovesPerTurn;
        const double radius = size.height() / 3.0;
        const QPoint at(int(size.width() / 2.0 + radius * std::cos(angle)),
                        int(size.height() / 2.0 + radius * std::sin(angle)));
        sent = sent && (metadata ? source.send(std::nullopt, cursorAt(1, at))
                                 : source.send(kLevel, cursorAt(0, QPoint()), false, QRect(at, kCursor)));
    });
    for (int run = 0; run < kCursorRuns; ++run) {
        for (const bool asMetadata : {false, true}) {
            metadata = asMetadata;
            // A still picture, and the cursor's shape where it is sent beside it.
            sent = sent && source.send(kLevel, cursorAt(asMetadata ? 1 : 0, QPoint(), kCursor));
            circling.start();
            wait(kSettleMs);
            const double before = threadCpuSeconds(reading);
            const qint64 first = pictures;
            wait(kMeasureMs);
            const double cpu = (threadCpuSeconds(reading) - before) / (kMeasureMs / 1000.0) * 100;
            const double fps = (pictures - first) / (kMeasureMs / 1000.0);
            circling.stop();
            std::printf("%-15s %-10s %5.1f pictures/s  reading %5.1f %%  per picture %5.3f ms  (cursor %s, run %d)\n",
                        "PipeWire node", "cursor", fps, cpu, fps > 0 ? cpu * 10 / fps : 0.0,
                        asMetadata ? "metadata: buffers without a picture" : "embedded: whole pictures", run + 1);
            std::fflush(stdout);
        }
    }
    if (!sent)
        std::printf("the bench's PipeWire node ran out of buffers\n");
    return sent ? 0 : 1;
}

int measure()
{
    auto opened = LinuxHostServices::open();
    if (!opened.ok()) {
        std::printf("could not open the desktop: %s\n", qPrintable(opened.error().description()));
        return 1;
    }
    const DesktopBackend backend = opened.value()->backend();
    CaptureService& capture = opened.value()->services().capture;
    std::optional<Result<QList<CaptureDisplay>>> displays;
    capture.loadDisplays([&](const Result<QList<CaptureDisplay>>& loaded) { displays = loaded; });
    if (!waitOnEventLoop([&] { return displays.has_value(); }, kReplyMs) || !displays->ok() || displays->value().isEmpty()) {
        std::printf("no display to capture\n");
        return 1;
    }
    const CaptureDisplay display = displays->value().first();
    CaptureStreamConfiguration configuration;
    configuration.width = int(display.width * display.pointPixelScale);
    configuration.height = int(display.height * display.pointPixelScale);
    // with-mutter runs the portal beside mutter when asked to.
    const bool throughPortal = qEnvironmentVariableIsSet("TESSAL_PORTAL_PIDFILE");
    GDBusConnectionHandle portalConnection;
    std::unique_ptr<PortalCapabilities> portalCapabilities;
    std::shared_ptr<CaptureStream> stream;
    if (throughPortal) {
        auto connection = SessionBus::openPrivateConnection();
        if (!connection.ok()) {
            std::printf("no session bus\n");
            return 1;
        }
        portalConnection = std::move(connection).value();
        portalCapabilities = std::make_unique<PortalCapabilities>(portalConnection.get());
        stream = portalStream(portalConnection.get(), *portalCapabilities, configuration);
    } else {
        stream = capture.createStream(display, configuration).value();
    }
    if (!stream) {
        std::printf("no capture stream\n");
        return 1;
    }
    qint64 pictures = 0;
    std::optional<QString> failure;
    stream->setSampleHandler([&pictures](const CaptureSample& sample) {
        if (sample.status == CaptureFrameStatus::complete && sample.buffer)
            ++pictures;
    });
    stream->setStoppedHandler([&failure](const QString& description) { failure = description; });
    std::optional<Result<void>> started;
    stream->start([&started](const Result<void>& result) { started = result; });
    if (!waitOnEventLoop([&] { return started.has_value(); }, kReplyMs) || !started->ok()) {
        std::printf("the capture did not start: %s\n",
                    started ? qPrintable(started->error().description()) : "no answer");
        return 1;
    }

    const qint64 compositor = compositorPid();
    wait(kSettleMs);
    qint64 stillPictures = 0;
    const Spent still = measureFor(kStillMs, compositor, 0, pictures, &stillPictures);

    // sway tiles the one window over the whole output; its sink cannot ask for full screen.
    const QString sink = backend == DesktopBackend::x11       ? QStringLiteral("ximagesink")
                         : backend == DesktopBackend::wlroots ? QStringLiteral("waylandsink")
                                                              : QStringLiteral("waylandsink fullscreen=true");
    struct Content {
        const char* name;
        const char* source;
    };
    // A small moving area, and a picture that moves as a whole.
    const Content contents[] = {{"ball", "videotestsrc pattern=ball is-live=true"},
                                {"scrolling", "videotestsrc pattern=smpte horizontal-speed=8 is-live=true"}};
    const char* desktopName = backend == DesktopBackend::x11       ? "X11 (Xvfb)"
                              : backend == DesktopBackend::wlroots ? "wlroots (sway)"
                              : throughPortal                      ? "GNOME (portal)"
                                                                   : "GNOME (mutter)";
    for (const Content& content : contents) {
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral("sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("exec gst-launch-1.0 -q %1 ! video/x-raw,width=%2,height=%3,framerate=60/1 ! %4")
                          .arg(QString::fromLatin1(content.source))
                          .arg(configuration.width)
                          .arg(configuration.height)
                          .arg(sink)});
        wait(kSettleMs);
        qint64 movingPictures = 0;
        const Spent moving = measureFor(kMeasureMs, compositor, client.processId(), pictures, &movingPictures);
        client.kill();
        client.waitForFinished(5000);
        const double fps = movingPictures / (kMeasureMs / 1000.0);
        std::printf("%-15s %-10s %5.1f pictures/s  host %5.1f %%  compositor %5.1f %%  client %5.1f %%  "
                    "host per picture %5.2f ms\n",
                    desktopName, content.name, fps, moving.self, moving.compositor, moving.client,
                    fps > 0 ? moving.self * 10 / fps : 0.0);
        std::fflush(stdout);
        wait(kSettleMs);
    }
    std::printf("%-15s %-10s %5.1f pictures/s  host %5.1f %%  compositor %5.1f %%%s\n", desktopName, "still",
                stillPictures / (kStillMs / 1000.0), still.self, still.compositor,
                failure ? qPrintable(QStringLiteral("  (ended: %1)").arg(*failure)) : "");
    std::fflush(stdout);

    bool stopped = false;
    stream->stop([&stopped](const Result<void>&) { stopped = true; });
    waitOnEventLoop([&] { return stopped; }, kReplyMs);
    if (backend != DesktopBackend::gnomeWayland)
        return 0;
    const int failed = measureCursor(desktopName, portalConnection.get(), portalCapabilities.get(), configuration);
    return throughPortal ? failed : failed | measureCursorOnlyBuffers(configuration);
}

// Runs this program under a wrapper that gives it a private desktop.
int runUnder(const char* self, const std::vector<const char*>& wrappers)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        std::vector<const char*> arguments(wrappers);
        arguments.push_back(self);
        arguments.push_back(kMeasureFlag);
        arguments.push_back(nullptr);
        execv(arguments[0], const_cast<char* const*>(arguments.data()));
        std::perror("could not start the private desktop");
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], kMeasureFlag) == 0) {
        QCoreApplication application(argc, argv);
        return measure();
    }
    std::printf("Capture of moving 1920x1080 pictures (60/s) and of a still screen, per desktop "
                "(100 %% = one core):\n");
    int failed = runUnder(argv[0], {TESSAL_WITH_XVFB});
    setenv("TESSAL_MUTTER_SIZE", "1920x1080", 1);
    failed |= runUnder(argv[0], {TESSAL_WITH_MUTTER});
    setenv("TESSAL_SWAY_SIZE", "1920x1080", 1);
    failed |= runUnder(argv[0], {TESSAL_WITH_SWAY});
    setenv("TESSAL_MUTTER_PORTAL", "1", 1);
    failed |= runUnder(argv[0], {TESSAL_WITH_MUTTER});
    return failed;
}
