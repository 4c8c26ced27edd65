#include "platform/linux/gnome/GnomeCaptureStream.h"

#include "platform/linux/gnome/MutterRemoteSession.h"
#include "platform/linux/gnome/PipeWireFrames.h"

#include <QMetaObject>

#include <algorithm>

GnomeCaptureStream::GnomeCaptureStream(MutterMonitor monitor, const CaptureStreamConfiguration& configuration,
                                       Registry registry)
    : m_monitor(std::move(monitor))
    , m_configuration(configuration)
    , m_registry(std::move(registry))
{
}

GnomeCaptureStream::~GnomeCaptureStream()
{
    release();
}

void GnomeCaptureStream::start(Completion done)
{
    m_startCompletion = std::move(done);
    m_session = new MutterRemoteSession(m_monitor.connector, m_configuration.showsCursor, this);
    m_session->setEndedHandler([this](const QString& description) { ended(description); });
    m_session->start([this](const Result<quint32>& node) { sessionStarted(node); });
}

void GnomeCaptureStream::sessionStarted(const Result<quint32>& node)
{
    if (!node.ok()) {
        release();
        finishStart(node.error());
        return;
    }
    m_frames = new PipeWireFrames(node.value(), QSize(m_configuration.width, m_configuration.height),
                                  m_configuration.maximumFramesPerSecond, m_configuration.queueDepth, this);
    m_frames->setPictureHandler([this](std::shared_ptr<const Nv12Buffer> picture) { deliver(std::move(picture)); });
    m_frames->setFailureHandler([this](const QString& description) { ended(description); });
    if (auto started = m_frames->start(); !started.ok()) {
        release();
        finishStart(started.error());
        return;
    }
    m_running = true;
    m_registry->push_back({m_session, m_monitor});
    finishStart({});
}

void GnomeCaptureStream::finishStart(const Result<void>& result)
{
    // Taken before the call: the completion may drop the last reference to this stream.
    if (Completion done = std::exchange(m_startCompletion, nullptr))
        done(result);
}

void GnomeCaptureStream::stop(Completion done)
{
    m_stopRequested = true;
    release();
    // A start still running completes with the stop's outcome: nothing to show.
    if (m_startCompletion) {
        QMetaObject::invokeMethod(this, [this] {
            finishStart(TessalError{QStringLiteral("The screen capture was stopped.")});
        }, Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(this, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
}

void GnomeCaptureStream::requestFrame()
{
    if (!m_running || m_stopRequested || !m_lastPicture)
        return;
    QMetaObject::invokeMethod(this, [this, picture = m_lastPicture] { deliver(picture); }, Qt::QueuedConnection);
}

void GnomeCaptureStream::deliver(std::shared_ptr<const Nv12Buffer> picture)
{
    if (!m_running || m_stopRequested)
        return;
    m_lastPicture = picture;
    if (!m_sampleHandler)
        return;
    const SampleHandler handler = m_sampleHandler;
    handler(CaptureSample{CaptureFrameStatus::complete, std::move(picture)});
}

void GnomeCaptureStream::ended(const QString& description)
{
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

// Ends the reading and mutter's sessions; the kept picture goes back to its pool.
void GnomeCaptureStream::release()
{
    m_running = false;
    m_lastPicture.reset();
    std::erase_if(*m_registry, [this](const Active& active) { return !active.session || active.session == m_session; });
    if (m_frames) {
        m_frames->stop();
        m_frames->deleteLater();
        m_frames = nullptr;
    }
    if (m_session) {
        m_session->stop();
        m_session->deleteLater();
        m_session = nullptr;
    }
}
