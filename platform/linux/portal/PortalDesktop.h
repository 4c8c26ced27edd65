#pragma once

#include "common/Result.h"
#include "platform/linux/GLibHandles.h"

#include <QString>

#include <memory>

class AccessibilityTrust;
class CaptureService;
class DesktopWorkspaceLauncher;
class DisplayLayout;
class EventPoster;
class PortalCapabilities;
class PortalCaptureService;
class PortalDisplayLayout;
class PortalEventPoster;
class PortalInputTrust;
class PortalTokenStore;
class SecretBackend;
class WorkspaceLauncher;

// The system services of a desktop reached through the freedesktop portals
// (KDE Plasma, and any Wayland desktop whose portal offers remote desktop),
// all on one connection to the user's session bus: capture (ScreenCast with
// PipeWire), input (the capture's RemoteDesktop session), the screens the
// portal shares and the desktop's launcher.
//
// Main thread only. Owns every service and the bus connection they share.
class PortalDesktop {
public:
    struct Settings {
        // Where the portal's restore tokens are kept; none keeps nothing.
        std::shared_ptr<SecretBackend> secrets;
        QString secretsService;
        // KDE's portal scrolls by distance, not by discrete steps.
        bool kde = false;
    };

    // Whether the session bus has a portal that offers remote desktop sessions.
    static bool remoteDesktopOffered();
    // Fails when the session bus cannot be reached or has no portal.
    static Result<std::unique_ptr<PortalDesktop>> open(Settings settings);
    ~PortalDesktop();

    CaptureService& capture() const;
    EventPoster& poster() const;
    DisplayLayout& displays() const;
    AccessibilityTrust& accessibility() const;
    WorkspaceLauncher& workspace() const;

private:
    PortalDesktop(GDBusConnectionHandle connection, const Settings& settings);

    GDBusConnectionHandle m_connection;
    std::unique_ptr<PortalTokenStore> m_tokens;
    std::unique_ptr<PortalCapabilities> m_capabilities;
    std::unique_ptr<PortalCaptureService> m_capture;
    std::unique_ptr<PortalEventPoster> m_poster;
    std::unique_ptr<PortalDisplayLayout> m_displays;
    std::unique_ptr<PortalInputTrust> m_accessibility;
    std::unique_ptr<DesktopWorkspaceLauncher> m_workspace;
};
