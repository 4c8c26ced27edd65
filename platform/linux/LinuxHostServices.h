#pragma once

#include "common/Result.h"
#include "host/HostSession.h"

#include <memory>

class DesktopWorkspaceLauncher;
class RandrDisplayLayout;
class SysfsPowerSources;
class X11CaptureService;
class XTestAccessibilityTrust;
class XTestConnection;
class XTestEventPoster;

// The host's system services on an X11 desktop, all on the display named by
// DISPLAY: capture, XTest input with its trust check, RandR display bounds,
// the desktop's launcher, and the battery from sysfs.
//
// Main thread only. Owns every service and the X connection they share; the
// host made from services() must go before this object.
class LinuxHostServices {
public:
    // Fails with the X connection's error when no X display can be reached.
    static Result<std::unique_ptr<LinuxHostServices>> open();
    ~LinuxHostServices();

    HostServices services() const;

private:
    explicit LinuxHostServices(std::unique_ptr<XTestConnection> connection);

    std::unique_ptr<XTestConnection> m_connection;
    std::unique_ptr<X11CaptureService> m_capture;
    std::unique_ptr<XTestEventPoster> m_poster;
    std::unique_ptr<RandrDisplayLayout> m_displays;
    std::unique_ptr<XTestAccessibilityTrust> m_accessibility;
    std::unique_ptr<DesktopWorkspaceLauncher> m_workspace;
    std::unique_ptr<SysfsPowerSources> m_power;
};
