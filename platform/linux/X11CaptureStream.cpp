/*
 * Runs a screen grabber on a worker thread and hands its results to the thread this object lives
 * on through queued calls. One run posts the start result first, then samples, then the end, and
 * the queue keeps that order. The worker shares only the quit flag, guarded by a mutex, and an
 * atomic frame request; handlers, completions and the running state stay on the object's own
 * thread.
 */
#include "platform/linux/X11CaptureStream.h"

#include "platform/linux/X11ScreenGrabber.h"

#include <QMetaObject>

#include <algorithm>
#include <utility>

X11CaptureStream::X11CaptureStream(QByteArray displayName, quint32 monitorId,
                                   const CaptureStreamConfiguration& configuration)
    : m_displayName(std::move(displayName))
    , m_monitorId(monitorId)
    , m_configuration(configuration)
{
}

X11CaptureStream::~X11CaptureStream()
{
    {
        const std::lock_guard lock(m_quitMutex);
        m_quit = true;
    }
    m_quitSignal.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Whatever the thread posted afterwards dies with this object unrun.
}

void X11CaptureStream::start(Completion done)
{
    m_startCompletion = std::move(done);
    m_running = true;
    // Assigning over a joinable thread terminates the program, so a second start must not come
    // before ended() has joined the first.
    m_thread = std::thread([this] { run(); });
}

void X11CaptureStream::stop(Completion done)
{
    // Takes effect at once: samples already queued are dropped by deliver(), while the completion
    // waits for ended().
    m_stopRequested = true;
    if (!m_running) {
        // Never started or already ended: nothing to wait for.
        QMetaObject::invokeMethod(this, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
        return;
    }
    m_stopCompletions.push_back(std::move(done));
    {
        // Changed under the mutex so that the notification cannot fall between the worker's check
        // of the flag and its sleep.
        const std::lock_guard lock(m_quitMutex);
        m_quit = true;
    }
    m_quitSignal.notify_all();
}

void X11CaptureStream::requestFrame()
{
    if (m_running && !m_stopRequested)
        m_frameRequested.store(true);
}

void X11CaptureStream::run()
{
    auto opened = X11ScreenGrabber::open(m_displayName, m_monitorId, m_configuration);
    const Result<void> startResult = opened.ok() ? Result<void>() : Result<void>(opened.error());
    QMetaObject::invokeMethod(this, [this, startResult] { started(startResult); }, Qt::QueuedConnection);
    std::optional<QString> failure;
    if (opened.ok()) {
        const std::unique_ptr<X11ScreenGrabber> grabber = std::move(opened).value();
        // The rate must not be zero; 60 frames per second gives 16,666,666 ns.
        const auto interval = std::chrono::nanoseconds(1'000'000'000 / m_configuration.maximumFramesPerSecond);
        auto deadline = std::chrono::steady_clock::now();
        // The first deadline has already passed, so the first grab is immediate. With a 16 ms
        // interval, a grab due at 100 ms but begun at 150 ms puts the next at 150, not 116.
        while (!waitUntil(deadline)) {
            // Paced from the planned time, but a late grab does not cause a burst of catch-up grabs.
            deadline = std::max(deadline + interval, std::chrono::steady_clock::now());
            // Requests made between two grabs merge into one.
            if (m_frameRequested.exchange(false))
                grabber->markChanged();
            X11ScreenGrabber::Step step = grabber->next();
            using Action = X11ScreenGrabber::Step::Action;
            if (step.action == Action::stop) {
                failure = step.failure;
                break;
            }
            if (step.action == Action::wait)
                continue;
            CaptureSample sample;
            sample.status = step.action == Action::deliverFrame ? CaptureFrameStatus::complete : CaptureFrameStatus::idle;
            sample.buffer = std::move(step.buffer);
            QMetaObject::invokeMethod(this, [this, sample = std::move(sample)] { deliver(sample); }, Qt::QueuedConnection);
        }
    }
    // Posted even when opening failed, and after the grabber is destroyed, so a stop completion
    // finds the capture's resources released.
    QMetaObject::invokeMethod(this, [this, failure] { ended(failure); }, Qt::QueuedConnection);
}

bool X11CaptureStream::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_quitMutex);
    // True means quit, false means the deadline came; a quit already set wins over a passed
    // deadline.
    return m_quitSignal.wait_until(lock, deadline, [this] { return m_quit; });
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
    // A copy, so the handler may replace itself or destroy the stream while it runs.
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
    // A failed open leaves `failure` empty and is reported through the start completion alone; a
    // failure after a stop request is not reported.
    const bool endedByItself = !m_stopRequested && failure.has_value();
    // Nothing of this object is touched after the calls below.
    for (const Completion& done : stopCompletions)
        done({});
    if (endedByItself && stoppedHandler)
        stoppedHandler(*failure);
}
