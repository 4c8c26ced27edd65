#pragma once

#include "common/Result.h"
#include "platform/linux/GLibHandles.h"

#include <memory>

class AccessibilityTrust;
class CaptureService;
class DesktopWorkspaceLauncher;
class DisplayLayout;
class EventPoster;
class GnomeCaptureService;
class GnomeDisplayLayout;
class GnomeEventPoster;
class GnomeInputTrust;
class WorkspaceLauncher;

// The system services of a GNOME Wayland desktop, all through mutter on the
// user's session bus: capture (ScreenCast with PipeWire), input (the
// capture's RemoteDesktop session), the monitors (DisplayConfig) and the
// desktop's launcher.
//
// Main thread only. Owns every service and the bus connection they share.
class GnomeDesktop {
public:
    // Whether mutter's ScreenCast interface is on the session bus.
    static bool mutterOnSessionBus();
    // Fails when the session bus cannot be reached.
    static Result<std::unique_ptr<GnomeDesktop>> open();
    ~GnomeDesktop();

    CaptureService& capture() const;
    EventPoster& poster() const;
    DisplayLayout& displays() const;
    AccessibilityTrust& accessibility() const;
    WorkspaceLauncher& workspace() const;

private:
    explicit GnomeDesktop(GDBusConnectionHandle connection);

    GDBusConnectionHandle m_connection;
    std::unique_ptr<GnomeCaptureService> m_capture;
    std::unique_ptr<GnomeEventPoster> m_poster;
    std::unique_ptr<GnomeDisplayLayout> m_displays;
    std::unique_ptr<GnomeInputTrust> m_accessibility;
    std::unique_ptr<DesktopWorkspaceLauncher> m_workspace;
};
