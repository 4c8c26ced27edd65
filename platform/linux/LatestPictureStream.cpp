/*
 * Passes pictures and outcomes from a capture source to the viewer's handlers, keeping the latest
 * picture for repeats. The start's completion is called once, by whichever of started(), stop() or
 * ended() gets to it first. stop() and requestFrame() queue their callbacks, so none runs inside
 * the caller's own call.
 */
#include "platform/linux/LatestPictureStream.h"

#include <QMetaObject>

void LatestPictureStream::started(const Result<void>& result)
{
    if (result.ok())
        m_running = true;
    else
        release();
    finishStart(result);
}

void LatestPictureStream::finishStart(const Result<void>& result)
{
    // Taken before the call: the completion may drop the last reference to this stream.
    if (Completion done = std::exchange(m_startCompletion, nullptr))
        done(result);
}

void LatestPictureStream::stop(Completion done)
{
    m_stopRequested = true;
    release();
    // A start still running completes with the stop's outcome: nothing to show.
    if (m_startCompletion) {
        // Queued ahead of done, so the start completes before the stop does.
        QMetaObject::invokeMethod(this, [this] {
            finishStart(TessalError{QStringLiteral("The screen capture was stopped.")});
        }, Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(this, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
}

void LatestPictureStream::requestFrame()
{
    if (!m_running || m_stopRequested || !m_lastPicture)
        return;
    QMetaObject::invokeMethod(this, [this, picture = m_lastPicture] { deliver(picture); }, Qt::QueuedConnection);
}

void LatestPictureStream::deliver(std::shared_ptr<const Nv12Buffer> picture)
{
    // Checked again because a stop may come between requestFrame() and its queued delivery.
    if (!m_running || m_stopRequested)
        return;
    m_lastPicture = picture;
    if (!m_sampleHandler)
        return;
    // The copy keeps the function alive if the handler replaces itself while running.
    const SampleHandler handler = m_sampleHandler;
    handler(CaptureSample{CaptureFrameStatus::complete, std::move(picture)});
}

void LatestPictureStream::ended(const QString& description)
{
    // Read before release() clears it.
    const bool wasRunning = m_running;
    release();
    if (m_startCompletion) {
        finishStart(TessalError{description});
        return;
    }
    const StoppedHandler handler = m_stoppedHandler;
    if (wasRunning && !m_stopRequested && handler)
        handler(description);
}

void LatestPictureStream::release()
{
    m_running = false;
    m_lastPicture.reset();
    releaseSource();
}
