#pragma once

#include "common/Result.h"

#include <memory>

class AccessibilityTrust;
class CaptureService;
class DesktopWorkspaceLauncher;
class DisplayLayout;
class EventPoster;
class WlrootsCaptureService;
class WlrootsConnection;
class WlrootsDisplayLayout;
class WlrootsEventPoster;
class WlrootsInputTrust;
class WorkspaceLauncher;

// The system services of a wlroots compositor (sway and its kin), all
// through Wayland protocols on the compositor's socket: capture (screen
// copying), input (a virtual pointer and keyboard), the outputs and the
// desktop's launcher.
//
// Main thread only. Owns every service and the connection they share.
class WlrootsDesktop {
public:
    // Whether the session's compositor offers wlroots' screen copying.
    static bool screencopyOffered();
    // Fails when the compositor cannot be reached.
    static Result<std::unique_ptr<WlrootsDesktop>> open();
    ~WlrootsDesktop();

    CaptureService& capture() const;
    EventPoster& poster() const;
    DisplayLayout& displays() const;
    AccessibilityTrust& accessibility() const;
    WorkspaceLauncher& workspace() const;

private:
    explicit WlrootsDesktop(std::unique_ptr<WlrootsConnection> connection);

    std::unique_ptr<WlrootsConnection> m_connection;
    std::unique_ptr<WlrootsCaptureService> m_capture;
    std::unique_ptr<WlrootsEventPoster> m_poster;
    std::unique_ptr<WlrootsDisplayLayout> m_displays;
    std::unique_ptr<WlrootsInputTrust> m_accessibility;
    std::unique_ptr<DesktopWorkspaceLauncher> m_workspace;
};
