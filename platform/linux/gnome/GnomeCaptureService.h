#pragma once

#include "platform/CaptureService.h"
#include "platform/linux/GLibHandles.h"
#include "platform/linux/gnome/GnomeCaptureStream.h"
#include "platform/linux/gnome/MutterMonitors.h"

#include <QHash>
#include <QObject>

#include <functional>

// Display capture on a GNOME Wayland desktop through mutter: the displays are
// its logical monitors (DisplayConfig), each captured by a GnomeCaptureStream.
//
// Main thread only. Uses the bus connection without owning it; it must
// outlive this service. Streams it creates may outlive it.
class GnomeCaptureService final : public QObject, public CaptureService {
    Q_OBJECT

public:
    GnomeCaptureService(GDBusConnection* connection, GnomeCaptureStream::Registry registry,
                        QObject* parent = nullptr);
    ~GnomeCaptureService() override;

    // Allowed when mutter's ScreenCast interface answers and makes a session.
    DesktopBackend desktop() const override { return DesktopBackend::gnomeWayland; }
    bool screenRecordingAllowed() override;
    void loadDisplays(DisplaysCompletion done) override;
    Result<std::shared_ptr<CaptureStream>> createStream(const CaptureDisplay& display,
                                                        const CaptureStreamConfiguration& configuration) override;
    // Runs each time a capture session is made, for what is read once per session.
    void setSessionMadeHandler(std::function<void()> handler) { m_sessionMade = std::move(handler); }

private:
    GDBusConnection* m_connection;
    GnomeCaptureStream::Registry m_registry;
    GCancellableHandle m_cancellable;
    // The monitors of the last listing, by display identifier.
    QHash<quint32, MutterMonitor> m_monitors;
    std::function<void()> m_sessionMade;
};
