/*
 * Runs one monitor's capture as a chain: start makes the mutter session, the session answers with
 * a PipeWire node, and reading that node begins the frames. Only then does the stream enter the
 * shared registry, where input looks for its target. Releasing undoes this and takes the entry out
 * again.
 */
#include "platform/linux/gnome/GnomeCaptureStream.h"

#include "platform/linux/gnome/MutterRemoteSession.h"

#include <algorithm>

GnomeCaptureStream::GnomeCaptureStream(MutterMonitor monitor, const CaptureStreamConfiguration& configuration,
                                       Registry registry)
    : PipeWireCaptureStream(configuration)
    , m_monitor(std::move(monitor))
    , m_registry(std::move(registry))
{
}

GnomeCaptureStream::~GnomeCaptureStream()
{
    // Called here because a virtual call from the base destructor would no longer reach this
    // class's releaseSource.
    release();
}

void GnomeCaptureStream::start(Completion done)
{
    beginStart(std::move(done));
    // With the cursor beside the pictures, a pointer moving on a still screen
    // costs mutter no picture where its cursor is on a hardware plane.
    m_session = new MutterRemoteSession(m_monitor.connector,
                                        m_configuration.showsCursor ? MutterRemoteSession::kCursorMetadata
                                                                    : MutterRemoteSession::kCursorHidden,
                                        this);
    m_session->setEndedHandler([this](const QString& description) { ended(description); });
    m_session->start([this](const Result<quint32>& node) { sessionStarted(node); });
}

void GnomeCaptureStream::sessionStarted(const Result<quint32>& node)
{
    if (!node.ok()) {
        started(node.error());
        return;
    }
    if (!readFrames(node.value(), {}, m_configuration.showsCursor))
        return;
    // Appended at the end, so the registry stays in the order in which captures started.
    m_registry->push_back({m_session, m_monitor});
    started({});
}

// Ends the reading and mutter's sessions.
void GnomeCaptureStream::releaseSource()
{
    // Compares with m_session, so it has to come before that is cleared. Entries whose session is
    // already gone are swept out as well.
    std::erase_if(*m_registry, [this](const Active& active) { return !active.session || active.session == m_session; });
    stopFrames();
    if (m_session) {
        m_session->stop();
        // Deferred, so the session object survives if this runs inside one of its own handlers.
        m_session->deleteLater();
        m_session = nullptr;
    }
}
