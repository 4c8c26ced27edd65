#pragma once

#include "common/Result.h"
#include "host/DesktopChoice.h"
#include "host/HostSession.h"

#include <memory>

class GnomeDesktop;
class PortalDesktop;
class SysfsPowerSources;
class WlrootsDesktop;
class XdgAutostart;
class X11Desktop;

// The host's system services on this Linux session: the desktop's own
// (capture, input, displays, launcher) from the backend chosen for the
// session, the battery from sysfs and start at login from the autostart folder.
//
// Main thread only. Owns every service; the host made from services() must
// go before this object.
class LinuxHostServices {
public:
    // What this process's environment and session bus say about the session.
    static DesktopSessionFacts sessionFacts();
    // The backend chosen for this session; fails with the reason when there is
    // none, or with the backend's own error when it cannot be reached.
    static Result<std::unique_ptr<LinuxHostServices>> open();
    // `facts` are those the backend was chosen from, so nothing is asked twice.
    static Result<std::unique_ptr<LinuxHostServices>> open(DesktopBackend backend, const DesktopSessionFacts& facts);
    ~LinuxHostServices();

    DesktopBackend backend() const { return m_backend; }
    HostServices services() const;

private:
    explicit LinuxHostServices(DesktopBackend backend);

    const DesktopBackend m_backend;
    std::unique_ptr<X11Desktop> m_x11;
    std::unique_ptr<GnomeDesktop> m_gnome;
    std::unique_ptr<WlrootsDesktop> m_wlroots;
    std::unique_ptr<PortalDesktop> m_portal;
    std::unique_ptr<SysfsPowerSources> m_power;
    std::unique_ptr<XdgAutostart> m_startAtLogin;
};
