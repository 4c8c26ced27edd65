// Runs capture-sized synthetic frames through a full video cycle over
// loopback to a decoding receiver and prints: time from start to connected,
// encoded and decoded frames per second, CPU time per second of video (the
// whole process: frame synthesis, host pipeline and receiver) and the median
// and 95th-percentile latency from submitFrame to the decoded picture.
#include "EventLoopWaits.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "support/SyntheticVideo.h"
#include "support/VideoReceiver.h"

#include <QCoreApplication>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr int kFramesPerSecond = 60;
constexpr int kSeconds = 10;
// 60 × 10 = 600 frames. This is the length of the submission loop, the size of both timestamp
// tables and the bound a decoded marker must stay below to be used as an index.
constexpr int kFrames = kFramesPerSecond * kSeconds;
// The capture's queue depth.
constexpr int kPoolBuffers = 3;


// User plus system time of all threads since the process began, so a caller takes two readings and
// subtracts them.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Takes the values by copy because it sorts them. The index is cut down to a whole number: for 600
// values and 0.95 it is 0.95 × 599 = 569.05, so element 569. The fraction must lie between 0 and
// 1.
double percentile(std::vector<double> values, double fraction)
{
    // Must come first: on an empty vector size() - 1 would wrap round to a huge index.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(fraction * double(values.size() - 1))];
}

// Measures one picture size. A failure after the connection ends the frame loop early but still
// prints the figures gathered so far, and the result is then false.
bool run(int width, int height)
{
    // Both tables are indexed by frame number and hold monotonic nanoseconds, with 0 for a frame
    // not submitted or not decoded. They and the mutex are declared before the receiver, so they
    // outlive its callback.
    std::vector<qint64> submittedAt(kFrames, 0);
    std::vector<qint64> decodedAt(kFrames, 0);
    std::mutex decodedMutex;
    VideoReceiver receiver([&](const quint8* luma, int stride, int, int) {
        const quint32 number = SyntheticVideo::readMarker(luma, stride);
        // Read before taking the lock, so that waiting for the lock does not count as latency.
        const qint64 now = ScreenPreview::monotonicNanoseconds();
        std::lock_guard lock(decodedMutex);
        // A misread marker can give a number outside the table. Only the first picture with a
        // number sets its time; a repeat leaves it alone.
        if (number < quint32(kFrames) && decodedAt[number] == 0)
            decodedAt[number] = now;
    });
    MediaSession session;
    // Signalling is direct calls within the process. Whatever is not an offer is passed on as a
    // candidate, and the receiver's answer and candidates return through handleSignal.
    session.setSendSignal([&receiver](const SessionMessage& message) {
        if (message.kind == u"offer")
            receiver.takeOffer(*message.text);
        else
            receiver.addCandidate(message);
    });
    QObject::connect(&receiver, &VideoReceiver::answerReady, &session, &MediaSession::handleSignal);
    QObject::connect(&receiver, &VideoReceiver::candidateReady, &session, &MediaSession::handleSignal);
    QString failure;
    session.setOnFailure([&failure](const QString& text) { failure = text; });

    session.start(QHostAddress(QHostAddress::LocalHost));
    // A reported failure also satisfies the condition, so it need not sit out the 30 second limit.
    if (!waitOnEventLoop([&] { return session.connected() || !failure.isEmpty(); }, 30'000)) {
        std::printf("%dx%d: no connection (%s)\n", width, height, qPrintable(failure));
        return false;
    }

    // Every statistics pass while frames flow (one per two seconds).
    std::vector<double> encodedRates;
    QObject::connect(&session, &MediaSession::encodedFramesPerSecondChanged, &session, [&] {
        // Passes without frames or with a zero rate are left out, as they would pull the mean
        // down.
        if (session.framesSubmitted() > 0 && session.encodedFramesPerSecond() > 0)
            encodedRates.push_back(session.encodedFramesPerSecond());
    });

    Nv12BufferPool pool(width, height, kPoolBuffers);
    int skipped = 0;
    // These baselines are read after connecting, so the cost of setting up the connection stays
    // out of the figures.
    const qint64 decodedBefore = receiver.framesDecoded();
    const double cpuBefore = cpuSeconds();
    const qint64 begin = ScreenPreview::monotonicNanoseconds();
    for (int frame = 0; frame < kFrames && failure.isEmpty(); ++frame) {
        // Counted from the beginning and not from the previous frame, so one late frame does not
        // delay all later ones. Frame 90 is due at 1.5 s. The product reaches about 6 × 10^11,
        // hence the 64-bit type.
        const qint64 due = begin + qint64(frame) * 1'000'000'000 / kFramesPerSecond;
        // Rounded up: a frame is never submitted before it is due.
        serveEventsFor((due - ScreenPreview::monotonicNanoseconds() + 999'999) / 1'000'000);
        std::shared_ptr<Nv12Buffer> buffer = pool.acquire();
        // No buffer is free, so this frame is dropped and not retried. Its submission time stays
        // 0, which keeps it out of the latencies.
        if (!buffer) {
            ++skipped;
            continue;
        }
        SyntheticVideo::fill(*buffer, quint32(frame));
        // Read after the picture is drawn: synthesis counts towards CPU time but not towards
        // latency.
        const qint64 now = ScreenPreview::monotonicNanoseconds();
        submittedAt[size_t(frame)] = now;
        session.submitFrame({std::move(buffer), now});
    }
    // Video time is the submission window; the last frames get half a second
    // more to arrive, and their work counts.
    const double seconds = double(ScreenPreview::monotonicNanoseconds() - begin) / 1e9;
    serveEventsFor(500);
    const double cpu = cpuSeconds() - cpuBefore;
    const qint64 decoded = receiver.framesDecoded() - decodedBefore;

    std::vector<double> latencies;
    {
        std::lock_guard lock(decodedMutex);
        for (int frame = 0; frame < kFrames; ++frame) {
            // Needs both times, so skipped frames and frames that never arrived do not count. The
            // percentiles therefore describe delivered frames only.
            if (submittedAt[size_t(frame)] && decodedAt[size_t(frame)])
                latencies.push_back(double(decodedAt[size_t(frame)] - submittedAt[size_t(frame)]) / 1e6);
        }
    }
    std::printf("%dx%d at %d fps for %d s%s\n", width, height, kFramesPerSecond, kSeconds,
                failure.isEmpty() ? "" : qPrintable(QStringLiteral(" (ended: %1)").arg(failure)));
    std::printf("  start to connected        %lld ms\n", qlonglong(session.connectionMilliseconds().value_or(-1)));
    std::printf("  frames submitted          %lld (skipped, pool empty: %d)\n", qlonglong(session.framesSubmitted()),
                skipped);
    double encodedSum = 0;
    for (double rate : encodedRates)
        encodedSum += rate;
    std::printf("  encoded frames per second %.1f (mean of %zu statistics passes)\n",
                encodedRates.empty() ? 0.0 : encodedSum / double(encodedRates.size()), encodedRates.size());
    // The window closes just after the last submission, due at 599 / 60 = 9.98 s, so 600 decoded
    // pictures can read as slightly more than 60 per second.
    std::printf("  decoded frames per second %.1f\n", double(decoded) / seconds);
    std::printf("  CPU per second of video   %.2f s\n", cpu / seconds);
    std::printf("  latency submit to decoded median %.1f ms, 95th percentile %.1f ms (%zu frames matched)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.95), latencies.size());
    std::printf("  round trip                %lld ms\n", qlonglong(session.roundTripMilliseconds().value_or(-1)));
    std::fflush(stdout);
    session.stop();
    return failure.isEmpty();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // The larger size runs only if the smaller one succeeded.
    const bool ok = run(1280, 720) && run(1920, 1080);
    return ok ? 0 : 1;
}
