/*
 * Brings a portal session to the running state, reads frames from one of its streams and lists it
 * in the shared registry while it is captured. start either uses the session it was given or has
 * the factory make one, and both ways meet in sessionStarted. releaseSource undoes this in the
 * opposite direction, with the registry entry going first.
 */
#include "platform/linux/portal/PortalCaptureStream.h"

#include <algorithm>

PortalCaptureStream::PortalCaptureStream(quint32 displayID, const CaptureStreamConfiguration& configuration,
                                         Registry registry, PortalSession* session, SessionFactory factory,
                                         SessionStarted sessionStarted)
    : PipeWireCaptureStream(configuration)
    , m_displayID(displayID)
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
    // Called here because virtual calls from the base destructor would no longer reach this
    // class's releaseSource.
    release();
}

void PortalCaptureStream::start(Completion done)
{
    beginStart(std::move(done));
    // The token callback is skipped on this path: the service saved the token when its listing
    // started the session.
    if (m_session && m_session->isRunning()) {
        // Reported later, as every start is.
        QMetaObject::invokeMethod(this, [this] { sessionStarted({}); }, Qt::QueuedConnection);
        return;
    }
    // A session that was handed over but has since ended is replaced by a new one.
    delete std::exchange(m_session, nullptr);
    m_session = m_factory(m_configuration.showsCursor, this);
    // The factory returns null once the capture service is gone.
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
    // With screen 7 requested and only screen 9 shared, screen 9 is used, so the size is checked
    // again against its geometry.
    const PortalStream stream = listed != streams.end() ? *listed : streams.first();
    if (m_configuration.width > stream.geometry.width() || m_configuration.height > stream.geometry.height()) {
        started(TessalError{QStringLiteral("The capture size does not match the display.")});
        return;
    }
    if (!readFrames(stream.node, m_session->takePipeWireRemote(), m_session->sendsCursorAsMetadata()))
        return;
    // Registered after reading has been set up, so input and listings do not pick a capture that
    // failed earlier.
    m_registry->push_back({m_session, stream});
    started({});
}

// Ends the reading and the portal's session.
void PortalCaptureStream::releaseSource()
{
    // Also clears entries whose session has been deleted. It must run while m_session is still
    // set, since that pointer identifies this stream's entry.
    std::erase_if(*m_registry, [this](const Active& active) { return !active.session || active.session == m_session; });
    stopFrames();
    if (m_session) {
        m_session->stop();
        m_session->deleteLater();
        m_session = nullptr;
    }
}
