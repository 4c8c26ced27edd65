#include "platform/linux/gnome/GnomeCaptureStream.h"

#include "platform/linux/gnome/MutterRemoteSession.h"
#include "platform/linux/PipeWireFrames.h"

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
    beginStart(std::move(done));
    m_session = new MutterRemoteSession(m_monitor.connector, m_configuration.showsCursor, this);
    m_session->setEndedHandler([this](const QString& description) { ended(description); });
    m_session->start([this](const Result<quint32>& node) { sessionStarted(node); });
}

void GnomeCaptureStream::sessionStarted(const Result<quint32>& node)
{
    if (!node.ok()) {
        started(node.error());
        return;
    }
    m_frames = new PipeWireFrames(node.value(), QSize(m_configuration.width, m_configuration.height),
                                  m_configuration.maximumFramesPerSecond, m_configuration.queueDepth, {}, this);
    m_frames->setPictureHandler([this](std::shared_ptr<const Nv12Buffer> picture) { deliver(std::move(picture)); });
    m_frames->setFailureHandler([this](const QString& description) { ended(description); });
    if (auto reading = m_frames->start(); !reading.ok()) {
        started(reading.error());
        return;
    }
    m_registry->push_back({m_session, m_monitor});
    started({});
}

// Ends the reading and mutter's sessions.
void GnomeCaptureStream::releaseSource()
{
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
