#pragma once

#include "platform/CaptureService.h"
#include "platform/linux/GLibHandles.h"
#include "platform/linux/portal/PortalCaptureStream.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <vector>

class PortalCapabilities;
class PortalTokenStore;

// Display capture through the desktop portal. The portal names the screens
// only in a started session, so listing the displays starts one; the next
// capture takes that session over, so a device that connects meets the
// portal (and any question it asks) once. A listed session no capture takes
// within kSpareLifetime is closed. A listing while a capture runs answers
// from that capture's session.
//
// Main thread only. Uses the bus connection without owning it; it must
// outlive this service. Streams it creates may outlive it.
class PortalCaptureService final : public QObject, public CaptureService {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kSpareLifetime{30'000};

    PortalCaptureService(GDBusConnection* connection, const PortalCapabilities& capabilities,
                         const PortalTokenStore& tokens, PortalCaptureStream::Registry registry,
                         QObject* parent = nullptr);
    ~PortalCaptureService() override;

    DesktopBackend desktop() const override { return DesktopBackend::portal; }
    // Allowed when the portal offers monitors to share.
    bool screenRecordingAllowed() override;
    void loadDisplays(DisplaysCompletion done) override;
    Result<std::shared_ptr<CaptureStream>> createStream(const CaptureDisplay& display,
                                                        const CaptureStreamConfiguration& configuration) override;

    void setConsentHandler(ConsentHandler handler) override { m_consent = std::move(handler); }

    // The screens of the last listing, in the desktop's space.
    const QList<PortalStream>& listedStreams() const { return m_listed; }

private:
    PortalSession* makeSession(bool showsCursor, QObject* parent);
    void sessionStarted(const PortalSession& session) const;
    // Answers a listing, later, from a session that runs.
    void listFrom(const PortalSession& session, DisplaysCompletion done);
    void finishLoading(const Result<QList<PortalStream>>& streams);
    void dropSpare();
    void sessionWaiting(bool waiting);

    GDBusConnection* m_connection;
    const PortalCapabilities& m_capabilities;
    const PortalTokenStore& m_tokens;
    PortalCaptureStream::Registry m_registry;
    QList<PortalStream> m_listed;
    // The session the last listing started, until a capture takes it.
    PortalSession* m_spare = nullptr;
    QTimer m_spareTimer;
    std::vector<DisplaysCompletion> m_loading;
    ConsentHandler m_consent;
    // Sessions whose start waits for the user's answer.
    int m_waitingSessions = 0;
};
