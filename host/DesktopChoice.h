#pragma once

#include "common/DesktopBackend.h"

#include <QString>

#include <optional>

// What the host can see of its session before it chooses.
struct DesktopSessionFacts {
    // XDG_SESSION_TYPE as set ("wayland", "x11", "tty" or empty).
    QString sessionType;
    bool waylandDisplaySet = false;
    bool x11DisplaySet = false;
    // mutter's ScreenCast interface is on the session bus.
    bool mutterScreenCast = false;
    // The Wayland compositor offers wlroots' screen copying
    // (zwlr_screencopy_manager_v1 in its registry).
    bool wlrScreencopy = false;
    // A KDE Plasma session: XDG_CURRENT_DESKTOP names KDE, or KWin is on the bus.
    bool kde = false;
    // The desktop portal on the session bus offers remote desktop sessions.
    bool portalRemoteDesktop = false;
};

// The backend for a session, or the text that says why there is none.
struct DesktopChoice {
    std::optional<DesktopBackend> backend;
    QString problem;

    bool operator==(const DesktopChoice&) const = default;
};

// A Wayland session (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set) runs
// on its compositor even when DISPLAY points to XWayland, whose capture
// would show only the X clients: GNOME's through mutter (its portal would
// ask at every session), KDE Plasma's through the desktop portal, any other
// that copies its screen the wlroots way through Wayland protocols, and
// any other still whose portal offers remote desktop through the portal.
// Any other session with an X display runs on X11.
DesktopChoice chooseDesktopBackend(const DesktopSessionFacts& facts);
