#pragma once

#include "platform/linux/PipeWireCaptureStream.h"
#include "platform/linux/portal/PortalSession.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

// The capture of one screen the desktop portal shares: a PortalSession (the
// one the display listing made, when it is still there, or a new one) and
// the reading of its stream from the portal's PipeWire remote. The
// portal sends a picture only when the screen changes, so a still screen
// costs nothing.
//
// Main thread only. The session runs as long as the capture and is offered
// to the event poster meanwhile (`activeSessions`), so that input goes to the
// screen being watched.
class PortalCaptureStream final : public PipeWireCaptureStream {
    Q_OBJECT

public:
    struct Active {
        QPointer<PortalSession> session;
        PortalStream stream;
    };
    using Registry = std::shared_ptr<std::vector<Active>>;
    // Makes a session that is not started yet.
    using SessionFactory = std::function<PortalSession*(bool showsCursor, QObject* parent)>;
    // Told of each session that started, for what it gave (a restore token).
    using SessionStarted = std::function<void(const PortalSession& session)>;

    // `session`, when given, has started already and becomes this stream's.
    PortalCaptureStream(quint32 displayID, const CaptureStreamConfiguration& configuration, Registry registry,
                        PortalSession* session, SessionFactory factory, SessionStarted sessionStarted);
    ~PortalCaptureStream() override;

    void start(Completion done) override;

private:
    void sessionStarted(const Result<void>& result);
    void releaseSource() override;

    const quint32 m_displayID;
    const Registry m_registry;
    const SessionFactory m_factory;
    const SessionStarted m_sessionStarted;
    PortalSession* m_session = nullptr;
};
