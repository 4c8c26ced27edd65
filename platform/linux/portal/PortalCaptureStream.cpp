#include "platform/linux/portal/PortalCaptureStream.h"

#include "platform/linux/PipeWireFrames.h"

#include <algorithm>

PortalCaptureStream::PortalCaptureStream(quint32 displayID, const CaptureStreamConfiguration& configuration,
                                         Registry registry, PortalSession* session, SessionFactory factory,
                                         SessionStarted sessionStarted)
    : m_displayID(displayID)
    , m_configuration(configuration)
    , m_registry(std::move(registry))
    , m_factory(std::move(factory))
    , m_sessionStarted(std::move(sessionStarted))
    , m_session(session)
{
    if (m_session)
        m_session->setParent(this);
}

PortalCaptureStream::~PortalCaptureStream()
{
    release();
}

void PortalCaptureStream::start(Completion done)
{
    beginStart(std::move(done));
    if (m_session && m_session->isRunning()) {
        // Reported later, as every start is.
        QMetaObject::invokeMethod(this, [this] { sessionStarted({}); }, Qt::QueuedConnection);
        return;
    }
    delete std::exchange(m_session, nullptr);
    m_session = m_factory(m_configuration.showsCursor, this);
    if (!m_session) {
        QMetaObject::invokeMethod(
            this, [this] { started(TessalError{QStringLiteral("The desktop's screen sharing has ended.")}); },
            Qt::QueuedConnection);
        return;
    }
    m_session->start([this](const Result<void>& result) {
        if (result.ok() && m_sessionStarted)
            m_sessionStarted(*m_session);
        sessionStarted(result);
    });
}

void PortalCaptureStream::sessionStarted(const Result<void>& result)
{
    if (!result.ok()) {
        started(result);
        return;
    }
    m_session->setEndedHandler([this](const QString& description) { ended(description); });
    // The portal may have shared another screen than the one listed (the user
    // chose it in the portal's dialog): the one it shares is captured.
    const QList<PortalStream>& streams = m_session->streams();
    const auto listed = std::find_if(streams.begin(), streams.end(),
                                     [this](const PortalStream& stream) { return stream.displayID == m_displayID; });
    const PortalStream stream = listed != streams.end() ? *listed : streams.first();
    if (m_configuration.width > stream.geometry.width() || m_configuration.height > stream.geometry.height()) {
        started(TessalError{QStringLiteral("The capture size does not match the display.")});
        return;
    }
    m_frames = new PipeWireFrames(stream.node, QSize(m_configuration.width, m_configuration.height),
                                  m_configuration.maximumFramesPerSecond, m_configuration.queueDepth,
                                  m_session->takePipeWireRemote(), this);
    m_frames->setPictureHandler([this](std::shared_ptr<const Nv12Buffer> picture) { deliver(std::move(picture)); });
    m_frames->setFailureHandler([this](const QString& description) { ended(description); });
    if (auto reading = m_frames->start(); !reading.ok()) {
        started(reading.error());
        return;
    }
    m_registry->push_back({m_session, stream});
    started({});
}

// Ends the reading and the portal's session.
void PortalCaptureStream::releaseSource()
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
