#pragma once

#include "common/Result.h"

#include <functional>
#include <memory>

class AccessibilityTrust;
class CaptureService;
class DesktopWorkspaceLauncher;
class DisplayLayout;
class EventPoster;
class RandrDisplayLayout;
class WorkspaceLauncher;
class X11CaptureService;
class XTestAccessibilityTrust;
class XTestConnection;
class XTestEventPoster;

// The system services of an X11 desktop, all on the display named by
// DISPLAY: capture, XTest input with its trust check, RandR display bounds
// and the desktop's launcher.
//
// Main thread only. Owns every service and the X connection they share.
class X11Desktop {
public:
    // Fails with the X connection's error when no X display can be reached.
    static Result<std::unique_ptr<X11Desktop>> open();
    ~X11Desktop();

    CaptureService& capture() const;
    EventPoster& poster() const;
    DisplayLayout& displays() const;
    AccessibilityTrust& accessibility() const;
    WorkspaceLauncher& workspace() const;

    // A tap of the Super key on the connection's server, for the launcher's
    // window overview; the connection must outlive it.
    static std::function<bool()> superKeyTap(XTestConnection& connection);

private:
    explicit X11Desktop(std::unique_ptr<XTestConnection> connection);

    std::unique_ptr<XTestConnection> m_connection;
    std::unique_ptr<X11CaptureService> m_capture;
    std::unique_ptr<XTestEventPoster> m_poster;
    std::unique_ptr<RandrDisplayLayout> m_displays;
    std::unique_ptr<XTestAccessibilityTrust> m_accessibility;
    std::unique_ptr<DesktopWorkspaceLauncher> m_workspace;
};
