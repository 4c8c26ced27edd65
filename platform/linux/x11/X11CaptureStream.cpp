/*
 * Runs the capture of one monitor on its own thread and brings the outcome back as queued calls.
 * start() launches run(), which opens the grabber, posts started() and lets CaptureLoop work
 * through StreamThread, whose samples are posted to deliver(); ended() is posted last and joins
 * the thread. Control goes the other way through two eventfds, one asking for a frame and one for
 * quitting. Flags, handlers and completions are touched on the main thread alone, so they need no
 * lock.
 */
#include "platform/linux/x11/X11CaptureStream.h"

#include "platform/linux/x11/CaptureLoop.h"
#include "platform/linux/x11/X11ScreenGrabber.h"

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

void notify(const UniqueFd& descriptor)
{
    const quint64 one = 1;
    // Only fails when the counter is full, and then it is readable anyway.
    [[maybe_unused]] const ssize_t written = write(descriptor.get(), &one, sizeof one);
}

// Whether the descriptor was notified since the last look; the look resets it.
bool take(const UniqueFd& descriptor)
{
    // A read returns the whole counter and sets it to zero, so three requests since the last look
    // count as one. The descriptor is non-blocking: at zero the read fails at once and the answer
    // is false.
    quint64 count = 0;
    return ::read(descriptor.get(), &count, sizeof count) == sizeof count && count > 0;
}

// The capture loop on this stream's grabber, clock and descriptors.
class StreamThread final : public CaptureLoop::Thread {
public:
    using Post = std::function<void(CaptureSample sample)>;

    StreamThread(X11ScreenGrabber& grabber, const UniqueFd& frameRequestSignal, const UniqueFd& quitSignal, Post post)
        : m_grabber(grabber), m_frameRequestSignal(frameRequestSignal), m_quitSignal(quitSignal), m_post(std::move(post))
    {
    }

    GrabPace::Clock::time_point now() const override { return GrabPace::Clock::now(); }

    bool quitBefore(GrabPace::Clock::time_point deadline) override
    {
        pollfd quit{m_quitSignal.get(), POLLIN, 0};
        while (true) {
            // Recomputed on each pass, so a signal that interrupts the wait does not lengthen it.
            // With 2.3 s left the timeout is 2 s plus 300,000,000 ns; a deadline already past
            // gives zero, and the quit signal is still checked once.
            const auto left = deadline - GrabPace::Clock::now();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            const timespec timeout{std::max<time_t>(0, seconds.count()),
                                   left.count() > 0 ? long(std::chrono::nanoseconds(left - seconds).count()) : 0};
            const int ready = ppoll(&quit, 1, &timeout, nullptr);
            if (ready > 0)
                return true;
            if (ready == 0 || errno != EINTR)
                return false;
        }
    }

    X11ScreenGrabber::Step grab() override
    {
        // Taken before the grab, so a request that arrives while it runs stays in the counter for
        // the next one.
        if (take(m_frameRequestSignal))
            m_grabber.markChanged();
        return m_grabber.next();
    }

    void deliver(X11ScreenGrabber::Step step) override
    {
        CaptureSample sample;
        sample.status = step.action == X11ScreenGrabber::Step::Action::deliverFrame ? CaptureFrameStatus::complete
                                                                                   : CaptureFrameStatus::idle;
        sample.buffer = std::move(step.buffer);
        m_post(std::move(sample));
    }

    Result<void> waitForChange() override { return m_grabber.waitForChange(m_frameRequestSignal.get()); }

private:
    X11ScreenGrabber& m_grabber;
    const UniqueFd& m_frameRequestSignal;
    const UniqueFd& m_quitSignal;
    Post m_post;
};

} // namespace

X11CaptureStream::X11CaptureStream(QByteArray displayName, quint32 monitorId,
                                   const CaptureStreamConfiguration& configuration)
    : m_displayName(std::move(displayName))
    , m_monitorId(monitorId)
    , m_configuration(configuration)
    , m_frameRequestSignal(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_quitSignal(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

X11CaptureStream::~X11CaptureStream()
{
    // Signalled first, or the join could wait on a sleeping thread. The join must finish before
    // the members go, since the thread still reads the descriptors and the configuration.
    notify(m_quitSignal);
    if (m_thread.joinable())
        m_thread.join();
    // Whatever the thread posted afterwards dies with this object unrun.
}

void X11CaptureStream::start(Completion done)
{
    if (!m_quitSignal || !m_frameRequestSignal) {
        const TessalError error{QStringLiteral("The capture could not start: this process has too many open files.")};
        // Queued, so the completion does not run inside the caller's start().
        QMetaObject::invokeMethod(this, [done = std::move(done), error] { done(error); }, Qt::QueuedConnection);
        return;
    }
    m_startCompletion = std::move(done);
    m_running = true;
    m_thread = std::thread([this] { run(); });
}

void X11CaptureStream::stop(Completion done)
{
    // Set before the thread has quit, so that deliver() drops the samples already queued.
    m_stopRequested = true;
    if (!m_running) {
        // Never started or already ended: nothing to wait for.
        QMetaObject::invokeMethod(this, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
        return;
    }
    m_stopCompletions.push_back(std::move(done));
    notify(m_quitSignal);
}

void X11CaptureStream::requestFrame()
{
    if (m_running && !m_stopRequested) {
        notify(m_frameRequestSignal);
    }
}

void X11CaptureStream::run()
{
    // Named, so that its wake-ups can be told apart from the others'.
    pthread_setname_np(pthread_self(), kThreadName);
    auto opened = X11ScreenGrabber::open(m_displayName, m_monitorId, m_configuration, m_quitSignal.get());
    const Result<void> startResult = opened.ok() ? Result<void>() : Result<void>(opened.error());
    QMetaObject::invokeMethod(this, [this, startResult] { started(startResult); }, Qt::QueuedConnection);
    // Stays empty when the grabber could not be opened: that error goes to the start completion,
    // not to the stopped handler.
    std::optional<QString> failure;
    if (opened.ok()) {
        // Destroyed at the end of this block, on this thread, so its X connection is closed before
        // ended() is posted.
        const std::unique_ptr<X11ScreenGrabber> grabber = std::move(opened).value();
        StreamThread thread(*grabber, m_frameRequestSignal, m_quitSignal, [this](CaptureSample sample) {
            QMetaObject::invokeMethod(this, [this, sample = std::move(sample)] { deliver(sample); }, Qt::QueuedConnection);
        });
        // At 60 frames per second the interval is 16,666,666 ns; the rate must be above zero.
        failure = CaptureLoop::run(thread, std::chrono::nanoseconds(1'000'000'000 / m_configuration.maximumFramesPerSecond));
    }
    QMetaObject::invokeMethod(this, [this, failure] { ended(failure); }, Qt::QueuedConnection);
}

void X11CaptureStream::started(const Result<void>& result)
{
    // Taken before the call: the completion may drop the last reference to this stream.
    if (Completion done = std::exchange(m_startCompletion, nullptr))
        done(result);
}

void X11CaptureStream::deliver(const CaptureSample& sample)
{
    if (m_stopRequested || !m_sampleHandler)
        return;
    // A copy, because the handler may replace itself or drop the last reference to this stream
    // while it runs.
    const SampleHandler handler = m_sampleHandler;
    handler(sample);
}

void X11CaptureStream::ended(const std::optional<QString>& failure)
{
    // The thread has finished its last step; joining returns at once.
    m_thread.join();
    m_running = false;
    const std::vector<Completion> stopCompletions = std::exchange(m_stopCompletions, {});
    const StoppedHandler stoppedHandler = m_stoppedHandler;
    // Once stop() was called, a failure is not passed to the stopped handler; the stop completions
    // run instead, without an error.
    const bool endedByItself = !m_stopRequested && failure.has_value();
    // Nothing of this object is touched after the calls below.
    for (const Completion& done : stopCompletions)
        done({});
    if (endedByItself && stoppedHandler)
        stoppedHandler(*failure);
}
