// The whole host streaming an X screen to a device in another process over
// loopback: the host here (secure session, capture, encoder, WebRTC, on the
// real X11 services), the device in a child process (the protocol test client
// with a decoding webrtcbin), which also draws a frame counter into the
// screen 60 times a second and reads it back from every decoded picture.
// Three runs: a 1920x1080 screen where only the counter changes, and a
// 1920x1080 and a 3840x2160 screen where everything under the counter moves.
//
// With --side-by-side it compares the host with a plain capture-and-encode
// pipeline (ximagesrc ! videoconvert ! x264enc ultrafast zerolatency) on the
// same full-screen moving 1920x1080 picture: the host to the test device,
// the plain pipeline at 20 Mbit/s and held to the host's bitrate, each
// one's CPU, pictures a second and bitrate, and the ratio.
//
// With --busy [N] it measures a busy machine instead: N threads spinning at
// normal priority beside the host and the device (default: one more than the
// cores it may run on, so `taskset -c 0,1` makes a two-core machine), on
// 1920x1080 and 3840x2160 screens whose whole picture a heavy client redraws
// 60 times a second (GStreamer's test pattern scrolling in an X window), with
// headless chromium as the device and the test device as a second row, and a
// plain capture-and-encode pipeline on the same screen for comparison; each
// with the load off and on. TESSAL_BENCH_TRACE=1 adds a line a second from
// the host and the device; TESSAL_BENCH_PICTURE=file.png keeps chromium's
// last picture.
//
// Figures, for the host process alone: CPU while the screen changes and while
// it is still, peak resident memory; from the device: time from its hello to
// the first decoded picture, decoded pictures per second, the time from
// drawing a counter on the X server to decoding it, and the size and rate the
// stream settled at.
//
// Starts its own keyring and Xvfb for each run: the program runs itself again
// under tests/integration/with-keyring and with-xvfb and never touches the
// user's display or keychain.
#include "BrowserDevice.h"
#include "EventLoopWaits.h"
#include "ProcessCpu.h"
#include "host/HostSession.h"
#include "host/LinuxHostServices.h"
#include "identity/DeviceTrust.h"
#include "identity/Fingerprint.h"
#include "media/MediaSession.h"
#include "platform/linux/LibsecretBackend.h"
#include "platform/linux/TlsListenerFactory.h"
#include "platform/linux/x11/X11Connection.h"
#include "session/SecureSession.h"
#include "support/ScreenMotion.h"
#include "support/TestClient.h"
#include "support/VideoReceiver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char kDeviceRole[] = "--device";
constexpr char kBrowserRole[] = "--browser-device";
constexpr char kHostRole[] = "--host";
constexpr char kBusyFlag[] = "--busy";
constexpr char kSideBySideFlag[] = "--side-by-side";
// What moves on the screen: nothing but the counter, the test device's
// blocks under the counter, or a heavy client's full-screen video.
constexpr char kStill[] = "still";
constexpr char kMotion[] = "motion";
constexpr char kVideo[] = "video";
// Who receives: the test device, chromium, or nobody (the plain pipeline).
constexpr char kTestDevice[] = "test";
constexpr char kBrowserDevice[] = "browser";
constexpr char kPlainPipeline[] = "plain";
// The host's video encoder runs on its appsrc's streaming thread, and x264's
// own threads take that thread's name.
constexpr char kEncoderThreads[] = "appsrc";
// The busy scenes' figures are taken from this long after the first picture.
constexpr int kFirstSecondMs = 1'000;
constexpr int kChangingMs = 10'000;
constexpr int kStillMs = 5'000;
// Time for the last changes to pass through before the still screen is measured.
constexpr int kSettleMs = 1'000;
constexpr int kFramesPerSecond = 60;
// The counter: one square per bit along the top edge, white for 1.
constexpr int kCounterBits = 16;
constexpr int kSquare = 32;
constexpr int kTimeoutMs = 60'000;
// The device's jitter buffer, as short as a phone's WebRTC stack starts it.
constexpr std::chrono::milliseconds kJitterLatency{20};

qint64 monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = kTimeoutMs)
{
    return waitOnEventLoop(condition, timeoutMs);
}

// Waits for the process to end without looking at it in between: the host's
// still-screen cost is measured meanwhile, and a look every few milliseconds
// would be most of it.
bool waitForExit(QProcess& process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return process.state() == QProcess::NotRunning;
}

void runFor(int milliseconds)
{
    waitFor([end = monotonicNanoseconds() + qint64(milliseconds) * 1'000'000] { return monotonicNanoseconds() >= end; },
            milliseconds + 1000);
}

// MARK: The device

// Draws the counter on the X server 60 times a second, from a client of its
// own, noting when the server had each value.
class CounterPainter {
public:
    void start()
    {
        m_thread = std::thread([this] {
            X11Connection connection = X11Connection::open({}).value();
            xcb_connection_t* c = connection.get();
            std::array<xcb_gcontext_t, 2> gcs{};
            const std::array<quint32, 2> colours{0x000000, 0xffffff};
            for (int i = 0; i < 2; ++i) {
                gcs[i] = xcb_generate_id(c);
                xcb_create_gc(c, gcs[i], connection.root(), XCB_GC_FOREGROUND, &colours[i]);
            }
            const qint64 start = monotonicNanoseconds();
            for (quint32 frame = 1; !m_quit; ++frame) {
                const quint32 counter = frame % (1u << kCounterBits);
                std::array<std::vector<xcb_rectangle_t>, 2> squares;
                for (int bit = 0; bit < kCounterBits; ++bit)
                    squares[(counter >> bit) & 1].push_back({qint16(bit * kSquare), 0, kSquare, kSquare});
                for (int i = 0; i < 2; ++i)
                    xcb_poly_fill_rectangle(c, connection.root(), gcs[i], quint32(squares[i].size()), squares[i].data());
                // The server has drawn it once it answers a later request.
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                m_drawnAt[counter] = monotonicNanoseconds();
                const qint64 next = start + qint64(frame + 1) * 1'000'000'000 / kFramesPerSecond;
                const timespec wake{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
            }
        });
    }

    void stop()
    {
        m_quit = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    qint64 drawnAt(quint32 counter) const { return m_drawnAt[counter % (1u << kCounterBits)]; }

private:
    std::thread m_thread;
    std::atomic<bool> m_quit = false;
    // When the server had each counter value; 0 until drawn.
    std::array<std::atomic<qint64>, (1u << kCounterBits)> m_drawnAt{};
};

// From a picture `scale` times the screen's size.
quint32 readCounter(const quint8* luma, int stride, double scale)
{
    quint32 counter = 0;
    const qsizetype row = qsizetype(kSquare / 2 * scale);
    for (int bit = 0; bit < kCounterBits; ++bit) {
        if (luma[row * stride + qsizetype((bit * kSquare + kSquare / 2) * scale)] > 128)
            counter |= 1u << bit;
    }
    return counter;
}

QSize screenSize()
{
    const X11Connection connection = X11Connection::open({}).value();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    return {screen->width_in_pixels, screen->height_in_pixels};
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// Talks to the host as a device does and reports its figures on standard output.
int runDevice(quint16 port, const QString& identityFile, const QByteArray& scene)
{
    QFile file(identityFile);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    TestClient::Options options;
    options.identity = DeviceIdentity::Saved::fromJson(file.readAll()).value();
    TestClient client(options);
    client.setAnswersPings(true);
    // A device has its DTLS certificate before it connects; only the host's start is measured.
    gst_init(nullptr, nullptr);
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
        gst_object_unref(dtls);

    CounterPainter painter;
    const QSize screen = screenSize();
    ScreenMotion moving(QRect(0, kSquare, screen.width(), screen.height() - kSquare));
    std::mutex lock;
    std::vector<double> latencies;
    quint32 lastCounter = 0;
    std::atomic<bool> measuring = false;
    std::atomic<qint64> firstDecodedAt = 0;
    std::atomic<qint64> decodedWhileMeasuring = 0;
    auto onDecoded = [&](const quint8* luma, int stride, int width, int height) {
        const qint64 now = monotonicNanoseconds();
        qint64 unset = 0;
        firstDecodedAt.compare_exchange_strong(unset, now);
        if (!measuring || width <= 0 || height <= 0)
            return;
        // The stream may be smaller than the screen.
        const double scale = double(width) / double(screen.width());
        ++decodedWhileMeasuring;
        const quint32 counter = readCounter(luma, stride, scale);
        const std::lock_guard guard(lock);
        if (counter == lastCounter)
            return;
        lastCounter = counter;
        if (const qint64 drawn = painter.drawnAt(counter); drawn > 0 && drawn <= now)
            latencies.push_back(double(now - drawn) / 1e6);
    };

    std::unique_ptr<VideoReceiver> receiver;
    qint64 helloAt = 0;
    qint64 offerAt = 0;
    QObject::connect(&client, &TestClient::messageReceived, &client, [&](const SessionMessage& message) {
        if (message.kind == u"hello" && !helloAt) {
            helloAt = monotonicNanoseconds();
            client.sendHello(QStringLiteral("display"), 1);
        } else if (message.kind == u"offer") {
            offerAt = monotonicNanoseconds();
            receiver = std::make_unique<VideoReceiver>(onDecoded, kJitterLatency);
            QObject::connect(receiver.get(), &VideoReceiver::answerReady, &client,
                             [&](const SessionMessage& answer) { client.send(answer); });
            QObject::connect(receiver.get(), &VideoReceiver::candidateReady, &client,
                             [&](const SessionMessage& candidate) { client.send(candidate); });
            receiver->takeOffer(*message.text);
        } else if (message.kind == u"ice" && receiver) {
            receiver->addCandidate(message);
        }
    });
    if (!client.connectTo(QStringLiteral("127.0.0.1"), port) || !waitFor([&] { return firstDecodedAt > 0; })) {
        std::printf("error no picture\n");
        return 1;
    }
    std::printf("first %.1f %.1f\n", double(firstDecodedAt - helloAt) / 1e6, double(offerAt - helloAt) / 1e6);

    // A heavy client's video covers the counter: its scene has no latency figures.
    if (scene != kVideo)
        painter.start();
    if (scene == kMotion)
        moving.start();
    runFor(kSettleMs);
    measuring = true;
    std::printf("changing\n");
    std::fflush(stdout);
    const qint64 changingStart = monotonicNanoseconds();
    const qint64 bytesBefore = receiver->receivedBytes();
    const qint64 keyBytesBefore = receiver->keyFrameBytes();
    const qint64 keyFramesBefore = receiver->keyFramesReceived();
    runFor(kChangingMs);
    measuring = false;
    const double changingSeconds = double(monotonicNanoseconds() - changingStart) / 1e9;
    const qint64 bytes = receiver->receivedBytes() - bytesBefore;
    const qint64 keyBytes = receiver->keyFrameBytes() - keyBytesBefore;
    const qint64 keyFrames = receiver->keyFramesReceived() - keyFramesBefore;
    moving.stop();
    painter.stop();
    std::printf("changed %d %d\n", receiver->decodedWidth(), receiver->decodedHeight());
    std::fflush(stdout);
    runFor(kSettleMs);
    std::printf("still\n");
    std::fflush(stdout);
    runFor(kStillMs);
    std::printf("stilled\n");

    const std::lock_guard guard(lock);
    std::printf("decoded %.1f\nlatency %.1f %.1f %zu\n", double(decodedWhileMeasuring) / changingSeconds,
                percentile(latencies, 0.5), percentile(latencies, 0.95), latencies.size());
    std::printf("video %.2f %lld %.1f\n", double(bytes) * 8 / changingSeconds / 1e6, qlonglong(keyFrames),
                bytes > 0 ? 100.0 * double(keyBytes) / double(bytes) : 0.0);
    std::fflush(stdout);
    client.send(SessionMessage::ofKind(QStringLiteral("stop")));
    runFor(200);
    return 0;
}

bool tracing()
{
    return qEnvironmentVariableIntValue("TESSAL_BENCH_TRACE") == 1;
}

// Chromium as the device: its figures once a second while tracing, then
// the measured ones as one JSON line.
int runBrowserDevice(quint16 port, const QString& identityFile, const char* scene)
{
    QFile file(identityFile);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    TestClient::Options options;
    options.identity = DeviceIdentity::Saved::fromJson(file.readAll()).value();
    BrowserDevice device(options, screenSize().width());
    if (!device.connectTo(port)) {
        std::printf("error %s\n", qPrintable(device.error()));
        return 1;
    }
    std::printf("first %.1f\n", double(device.firstPictureAt() - device.helloAt()) / 1e6);
    runFor(kFirstSecondMs);
    device.startMeasuring();
    std::printf("changing\n");
    std::fflush(stdout);
    for (int elapsed = 0; elapsed < kChangingMs; elapsed += 1000) {
        runFor(1000);
        if (tracing())
            std::fprintf(stderr, "  device %2ds %s\n", elapsed / 1000 + 1,
                         QJsonDocument(device.figures()).toJson(QJsonDocument::Compact).constData());
    }
    const QJsonObject figures = device.figures();
    // Where the picture the device ends on should be looked at.
    if (const QString path = qEnvironmentVariable("TESSAL_BENCH_PICTURE"); !path.isEmpty()) {
        QFile picture(path);
        if (picture.open(QIODevice::WriteOnly))
            picture.write(device.picturePng());
    }
    std::printf("changed %d %d\n", figures.value(QStringLiteral("width")).toInt(),
                figures.value(QStringLiteral("height")).toInt());
    std::printf("browser %s\n", QJsonDocument(figures).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    // Nothing draws on a still scene: the host's cost with a browser watching.
    if (qstrcmp(scene, kStill) == 0) {
        std::printf("still\n");
        std::fflush(stdout);
        runFor(kStillMs);
        std::printf("stilled\n");
        std::fflush(stdout);
    }
    device.stop();
    runFor(200);
    return 0;
}

// MARK: The host

// One row of the busy-machine runs: what the device saw over the measured
// seconds (from one second after its first picture) and what the host spent.
// What a run hands to the run that started it (the side-by-side comparison):
// cores, pictures a second, Mbit/s, in the file TESSAL_BENCH_FIGURES names.
struct RunFigures {
    double cores = 0;
    double picturesPerSecond = 0;
    double megabitsPerSecond = 0;
    // The host's encoder threads alone; negative where not measured: for the
    // plain pipeline, whose encoder shares its thread with the capture, and
    // where the encoder was started again during the run.
    double encoderCores = -1;
};

void writeFigures(const RunFigures& figures)
{
    QFile file(qEnvironmentVariable("TESSAL_BENCH_FIGURES"));
    if (file.fileName().isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(QStringLiteral("%1 %2 %3 %4")
                   .arg(figures.cores)
                   .arg(figures.picturesPerSecond)
                   .arg(figures.megabitsPerSecond)
                   .arg(figures.encoderCores)
                   .toUtf8());
}

std::optional<RunFigures> readFigures(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> words = file.readAll().split(' ');
    if (words.size() != 4)
        return std::nullopt;
    return RunFigures{words[0].toDouble(), words[1].toDouble(), words[2].toDouble(), words[3].toDouble()};
}

void printBusyRow(QSize screen, bool browser, const QMap<QByteArray, QList<QByteArray>>& reports, double hostCpu,
                  std::optional<double> encoderCpu, double encodedPerSecond, double shownPerSecond)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("  the screen showed %.1f pictures a second; the host's peak resident memory %.1f MB\n", shownPerSecond,
                double(usage.ru_maxrss) / 1024.0);
    const auto figure = [&](const QByteArray& key, int index) { return reports[key].value(index).toDouble(); };
    if (!browser) {
        std::printf("  %dx%d test device:     %5.1f decoded a second, settled at %.0fx%.0f, first picture %.0f ms,"
                    " host %5.3f cores (its encoder %s), %5.1f encoded a second, %5.2f Mbit/s\n",
                    screen.width(), screen.height(), figure("decoded", 0), figure("changed", 0), figure("changed", 1),
                    figure("first", 0), hostCpu,
                    encoderCpu ? qPrintable(QString::number(*encoderCpu, 'f', 3)) : "not measured: started again",
                    encodedPerSecond, figure("video", 0));
        writeFigures({hostCpu, figure("decoded", 0), figure("video", 0), encoderCpu.value_or(-1)});
        return;
    }
    const QJsonObject seen = QJsonDocument::fromJson(reports["browser"].join(' ')).object();
    const auto value = [&](const char* name) { return seen.value(QLatin1String(name)).toDouble(); };
    std::printf("  %dx%d chromium:        %5.1f decoded a second, settled at %.0fx%.0f, stepped down after %s,"
                " first picture %.0f ms\n"
                "                             %.0f key-frame requests after the first second (%.0f in all), %.0f freezes"
                " over %d ms (longest gap %.0f ms), %.0f packets lost, host %5.3f cores, %5.1f encoded a second\n",
                screen.width(), screen.height(), value("decodedPerSecond"), value("width"), value("height"),
                value("steppedAfter") < 0 ? "never" : qPrintable(QStringLiteral("%1 ms").arg(value("steppedAfter"), 0, 'f', 0)),
                figure("first", 0), value("keyRequests"), value("totalKeyRequests"), value("freezes"),
                BrowserDevice::kFreezeMs, value("longestGap"), value("lost"), hostCpu, encodedPerSecond);
}

// A heavy client redrawing the whole screen 60 times a second: GStreamer's
// test pattern scrolling sideways in an X window the size of the screen
// (about 0.4 core at 3840x2160 on the two-core machine the figures come
// from), which counts the pictures it put on the screen. It shows each
// picture when it is ready: one that waits for its planned time, as a
// player's sink does, drops nearly every picture on a busy machine by
// itself (0.5 a second at 3840x2160 beside three busy loops, with no host
// running), and the screen then hardly changes.
class HeavyClient {
public:
    void start(QSize screen)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            m_pending += m_process.readAllStandardOutput();
            // fpsdisplaysink's reports: "... last-message = rendered: N, dropped: ..."
            static const QByteArray kRendered = "rendered: ";
            for (qsizetype at = m_pending.indexOf(kRendered); at >= 0; at = m_pending.indexOf(kRendered, at + 1)) {
                const qsizetype end = m_pending.indexOf(',', at);
                if (end < 0)
                    break;
                m_shown = m_pending.mid(at + kRendered.size(), end - at - kRendered.size()).toLongLong();
            }
            m_pending = m_pending.right(256);
        });
        m_process.start(QStringLiteral("gst-launch-1.0"),
                        {QStringLiteral("videotestsrc"), QStringLiteral("is-live=true"), QStringLiteral("pattern=smpte"),
                         QStringLiteral("horizontal-speed=6"), QStringLiteral("!"),
                         QStringLiteral("video/x-raw,width=%1,height=%2,framerate=60/1")
                             .arg(screen.width())
                             .arg(screen.height()),
                         QStringLiteral("!"), QStringLiteral("videoconvert"), QStringLiteral("!"),
                         QStringLiteral("fpsdisplaysink"), QStringLiteral("video-sink=ximagesink"),
                         QStringLiteral("text-overlay=false"), QStringLiteral("sync=false"), QStringLiteral("-v")});
        m_process.waitForStarted();
    }
    // Pictures put on the screen so far.
    qint64 shown() const { return m_shown; }
    ~HeavyClient()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    QByteArray m_pending;
    qint64 m_shown = 0;
};

// The plain pipeline the host is compared with: the screen grabbed, converted
// and encoded at the encoder's quickest, nothing sent, at up to 60 pictures a
// second as the host (ximagesrc's own default is 25, which would hide what
// the pipeline can do on a quiet machine). Prints its encoded pictures a
// second and CPU.
// `kilobitsPerSecond` 0 leaves x264enc at its own rate.
int runPlainPipeline(const QByteArray& scene, int kilobitsPerSecond)
{
    gst_init(nullptr, nullptr);
    HeavyClient client;
    if (scene == kVideo)
        client.start(screenSize());
    GError* error = nullptr;
    const QString rate = kilobitsPerSecond > 0 ? QStringLiteral(" bitrate=%1").arg(kilobitsPerSecond) : QString();
    GstElement* pipeline = gst_parse_launch(
        QStringLiteral("ximagesrc use-damage=false ! video/x-raw,framerate=60/1 ! videoconvert ! "
                       "x264enc speed-preset=ultrafast tune=zerolatency%1 ! fakesink name=sink sync=false")
            .arg(rate)
            .toUtf8()
            .constData(),
        &error);
    if (!pipeline) {
        std::printf("the plain pipeline: %s\n", error ? error->message : "not made");
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    struct Counted {
        std::atomic<qint64> pictures = 0;
        std::atomic<qint64> bytes = 0;
    } counted;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto* counts = static_cast<Counted*>(data);
            ++counts->pictures;
            counts->bytes += qint64(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
            return GST_PAD_PROBE_OK;
        },
        &counted, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    runFor(kSettleMs);
    const qint64 before = counted.pictures;
    const qint64 bytesBefore = counted.bytes;
    const qint64 shownBefore = client.shown();
    const double cpuBefore = processCpuSeconds();
    runFor(kChangingMs);
    const double seconds = double(kChangingMs) / 1000.0;
    const double framesPerSecond = double(counted.pictures - before) / seconds;
    const double megabits = double(counted.bytes - bytesBefore) * 8 / seconds / 1e6;
    const double shownPerSecond = double(client.shown() - shownBefore) / seconds;
    const double cpu = (processCpuSeconds() - cpuBefore) / seconds;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    const QSize screen = screenSize();
    std::printf("  the screen showed %.1f pictures a second\n"
                "  %dx%d plain pipeline:  %5.1f encoded a second, %5.3f cores, %5.2f Mbit/s\n",
                shownPerSecond, screen.width(), screen.height(), framesPerSecond, cpu, megabits);
    writeFigures({cpu, framesPerSecond, megabits});
    return 0;
}

int runHost(const char* program, const QByteArray& scene, const QByteArray& deviceKind)
{
    const bool motion = scene != kStill;
    const DeviceIdentity::Saved device = DeviceIdentity::generate().value();
    DeviceTrust trust(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()));
    if (auto loaded = trust.loadTrust(); !loaded) {
        std::printf("keychain: %s\n", qPrintable(loaded.error().description()));
        return 1;
    }
    DeviceAccessMap approved = trust.deviceAccess();
    const auto restored = DeviceIdentity::restore(device);
    QTemporaryDir scratch;
    QFile identityFile(scratch.filePath(QStringLiteral("device.json")));
    if (!restored.ok() || !identityFile.open(QIODevice::WriteOnly))
        return 1;
    identityFile.write(device.toJson().bytes());
    identityFile.close();
    approved.insert(fingerprint(device.certificate), DeviceAccess::viewAndControl);
    if (!trust.saveTrust(approved).ok())
        return 1;

    auto platform = LinuxHostServices::open();
    if (!platform.ok()) {
        std::printf("display: %s\n", qPrintable(platform.error().description()));
        return 1;
    }
    SecureSession::Timing timing;
    timing.port = freePort();
    auto* secure = new SecureSession(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()),
                                     std::make_shared<TlsListenerFactory>(), timing);
    HostSession host(secure, platform.value()->services());
    host.setAutomaticAddress(false);
    host.setAddress(QStringLiteral("127.0.0.1"));
    host.startSharing();
    // A host waits for its device with the next video's offer made, as it
    // does in use once it has run a second.
    if (!waitFor([&] { return secure->listenerReady() && host.media()->prepared(); })) {
        std::printf("listener: %s\n", qPrintable(secure->status()));
        return 1;
    }

    HeavyClient heavyClient;
    if (scene == kVideo)
        heavyClient.start(screenSize());
    QTimer trace;
    QObject::connect(&trace, &QTimer::timeout, [&, start = monotonicNanoseconds()] {
        std::fprintf(stderr, "  host %5.1fs %5.1f encoded/s %lldx%lld %s\n",
                     double(monotonicNanoseconds() - start) / 1e9, host.media()->encodedFramesPerSecond(),
                     qlonglong(host.media()->videoWidth()), qlonglong(host.media()->videoHeight()),
                     qPrintable(host.media()->qualityLimitation().value_or(QStringLiteral("-"))));
    });
    if (tracing())
        trace.start(1000);

    QProcess deviceProcess;
    deviceProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QMap<QByteArray, QList<QByteArray>> reports;
    QMap<QByteArray, double> cpuAt;
    QMap<QByteArray, QMap<qint64, double>> encoderCpuAt;
    QMap<QByteArray, qint64> shownAt;
    QByteArray pending;
    // While the video runs: the session ends before the figures are printed.
    double connectionMs = -1;
    double settledFramesPerSecond = 0;
    QObject::connect(&deviceProcess, &QProcess::readyReadStandardOutput, [&] {
        pending += deviceProcess.readAllStandardOutput();
        while (pending.contains('\n')) {
            const qsizetype end = pending.indexOf('\n');
            const QList<QByteArray> words = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            cpuAt.insert(words.first(), processCpuSeconds());
            encoderCpuAt.insert(words.first(), threadCpuSecondsById(kEncoderThreads));
            shownAt.insert(words.first(), heavyClient.shown());
            if (words.first() == "changing")
                connectionMs = double(host.media()->connectionMilliseconds().value_or(-1));
            if (words.first() == "changed")
                settledFramesPerSecond = host.media()->encodedFramesPerSecond();
            reports.insert(words.first(), words.mid(1));
        }
    });
    const bool browser = deviceKind == kBrowserDevice;
    const QStringList deviceArguments{QString::fromLatin1(browser ? kBrowserRole : kDeviceRole),
                                      QString::number(timing.port), identityFile.fileName(), QString::fromLatin1(scene)};
    deviceProcess.start(QString::fromLocal8Bit(program), deviceArguments);
    if (!waitForExit(deviceProcess, kChangingMs + kStillMs + kTimeoutMs) || deviceProcess.exitCode() != 0 || !reports.contains(browser ? "browser" : "latency")) {
        std::printf("the device failed: %s\n",
                    reports.contains("error") ? reports["error"].join(' ').constData() : "see above");
        return 1;
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double changingCpu = (cpuAt["changed"] - cpuAt["changing"]) / (double(kChangingMs) / 1000.0);
    const double stillCpu = (cpuAt["stilled"] - cpuAt["still"]) / (double(kStillMs) / 1000.0);
    const auto figure = [&](const QByteArray& key, int index) { return reports[key].value(index).toDouble(); };
    const QSize screen = screenSize();
    if (scene == kVideo) {
        std::optional<double> encoderCpu = threadCpuSecondsBetween(encoderCpuAt["changing"], encoderCpuAt["changed"]);
        if (encoderCpu)
            *encoderCpu /= double(kChangingMs) / 1000.0;
        printBusyRow(screen, browser, reports, changingCpu, encoderCpu, settledFramesPerSecond,
                     double(shownAt["changed"] - shownAt["changing"]) / (double(kChangingMs) / 1000.0));
        return 0;
    }
    const bool large = screen.width() > 1920;
    std::printf("%dx%d Xvfb screen, a counter drawn 60 times a second%s, host process alone:\n"
                "  CPU while the screen changes     %6.3f cores   %s\n"
                "  CPU while the screen is still    %6.3f cores   (goal <= 0.01)\n"
                "  peak resident memory             %6.1f MB      (goal <= 150)\n"
                "device:\n"
                "  hello to first decoded picture   %6.1f ms      (goal <= 300; offer after %.1f ms, video\n"
                "                                                   connected %.1f ms after the session start)\n"
                "  decoded pictures per second      %6.1f         (goal >= %d)\n"
                "  drawn to decoded, median         %6.1f ms      %s\n"
                "  drawn to decoded, 95th pct       %6.1f ms      (%d counters read)\n"
                "  video while the screen changes   %6.2f Mbit/s  (%d key frames, %.1f %% of the bytes)\n"
                "  stream settled at                %4.0fx%.0f     (%.1f pictures a second encoded)\n",
                screen.width(), screen.height(), motion ? " over the whole screen moving" : "", changingCpu,
                motion ? "" : "(goal <= 0.6)", stillCpu, double(usage.ru_maxrss) / 1024.0, figure("first", 0),
                figure("first", 1), connectionMs, figure("decoded", 0), large ? 50 : 59, figure("latency", 0),
                large ? "" : "(goal <= 16)", figure("latency", 1), int(figure("latency", 2)), figure("video", 0),
                int(figure("video", 1)), figure("video", 2), figure("changed", 0), figure("changed", 1),
                settledFramesPerSecond);
    std::fflush(stdout);
    return 0;
}

} // namespace

// Runs this program again under a keyring and X server of its own, as the host.
bool runOnPrivateDesktop(const char* program, const char* size, const char* scene, const char* device,
                         const char* extra = nullptr)
{
    setenv("TESSAL_XVFB_SIZE", size, 1);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        execl(TESSAL_WITH_KEYRING, TESSAL_WITH_KEYRING, TESSAL_WITH_XVFB, program, kHostRole, scene, device, extra,
              static_cast<char*>(nullptr));
        std::perror("could not start " TESSAL_WITH_KEYRING);
        _exit(1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Threads that spin at normal priority for as long as they live: a compile
// or a game beside the host.
class BusyThreads {
public:
    explicit BusyThreads(int count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                while (!m_quit.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyThreads()
    {
        m_quit = true;
        for (std::thread& thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_quit = false;
    std::vector<std::thread> m_threads;
};

int runBusy(const char* program, int threads)
{
    int failed = 0;
    for (const char* size : {"1920x1080", "3840x2160"}) {
        for (const bool loaded : {false, true}) {
            std::printf("%s, the whole screen redrawn 60 times a second, %s:\n", size,
                        loaded ? qPrintable(QStringLiteral("%1 threads spinning beside").arg(threads)) : "no load");
            const std::unique_ptr<BusyThreads> load = loaded ? std::make_unique<BusyThreads>(threads) : nullptr;
            for (const char* device : {kBrowserDevice, kTestDevice, kPlainPipeline}) {
                if (!runOnPrivateDesktop(program, size, kVideo, device))
                    ++failed;
            }
        }
    }
    return failed == 0 ? 0 : 1;
}

// The host streaming a full-screen moving picture to the test device, then
// the plain pipeline on the same screen: at the rate of the issue that asked
// for the comparison (20 Mbit/s) and held to the host's own bitrate, so
// that the ratio compares like with like.
int runSideBySide(const char* program)
{
    constexpr char kSize[] = "1920x1080";
    constexpr int kPlainKilobits = 20'000;
    QTemporaryDir scratch;
    const QString figuresPath = scratch.filePath(QStringLiteral("figures"));
    setenv("TESSAL_BENCH_FIGURES", figuresPath.toLocal8Bit().constData(), 1);
    std::printf("%s, the whole screen redrawn 60 times a second, side by side:\n", kSize);
    // The figures of one run, or none when it failed.
    const auto run = [&](const char* device, const char* extra) -> std::optional<RunFigures> {
        if (!runOnPrivateDesktop(program, kSize, kVideo, device, extra))
            return std::nullopt;
        return readFigures(figuresPath);
    };
    const std::optional<RunFigures> host = run(kTestDevice, nullptr);
    const QByteArray plainRate = QByteArray::number(kPlainKilobits);
    const std::optional<RunFigures> plain = run(kPlainPipeline, plainRate.constData());
    if (!host || !plain || host->megabitsPerSecond <= 0) {
        std::printf("  a run failed\n");
        return 1;
    }
    const QByteArray heldRate = QByteArray::number(qRound(host->megabitsPerSecond * 1000));
    std::printf("  the plain pipeline held to the host's %.2f Mbit/s:\n", host->megabitsPerSecond);
    const std::optional<RunFigures> held = run(kPlainPipeline, heldRate.constData());
    if (!held || held->cores <= 0 || plain->cores <= 0) {
        std::printf("  a run failed\n");
        return 1;
    }
    std::printf("  host / plain pipeline CPU: %.2f at the host's bitrate (goal <= 0.6), %.2f against %d kbit/s\n",
                host->cores / held->cores, host->cores / plain->cores, kPlainKilobits);
    if (host->encoderCores >= 0)
        std::printf("  the host's encoder alone / plain pipeline: %.2f at the host's bitrate\n",
                    host->encoderCores / held->cores);
    return 0;
}

int main(int argc, char* argv[])
{
    if (argc == 5 && qstrcmp(argv[1], kDeviceRole) == 0) {
        QCoreApplication application(argc, argv);
        return runDevice(quint16(QByteArray(argv[2]).toUInt()), QString::fromLocal8Bit(argv[3]), argv[4]);
    }
    if (argc == 5 && qstrcmp(argv[1], kBrowserRole) == 0) {
        QCoreApplication application(argc, argv);
        return runBrowserDevice(quint16(QByteArray(argv[2]).toUInt()), QString::fromLocal8Bit(argv[3]), argv[4]);
    }
    if ((argc == 4 || argc == 5) && qstrcmp(argv[1], kHostRole) == 0) {
        QCoreApplication application(argc, argv);
        if (qstrcmp(argv[3], kPlainPipeline) == 0)
            return runPlainPipeline(argv[2], argc == 5 ? atoi(argv[4]) : 0);
        return runHost(argv[0], argv[2], argv[3]);
    }
    if (argc == 2 && qstrcmp(argv[1], kSideBySideFlag) == 0)
        return runSideBySide(argv[0]);
    if (argc >= 2 && qstrcmp(argv[1], kBusyFlag) == 0) {
        const int threads = argc >= 3 ? std::max(1, atoi(argv[2])) : QThread::idealThreadCount() + 1;
        return runBusy(argv[0], threads);
    }
    // Each run on an X server and keyring of its own.
    struct Run {
        const char* size;
        const char* scene;
    };
    const Run runs[] = {{"1920x1080", kStill}, {"1920x1080", kMotion}, {"3840x2160", kMotion}};
    int failed = 0;
    for (const Run& run : runs) {
        if (!runOnPrivateDesktop(argv[0], run.size, run.scene, kTestDevice))
            ++failed;
    }
    return failed == 0 ? 0 : 1;
}
