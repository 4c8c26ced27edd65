/*
 * Picks the capture backend by testing the session facts in a fixed order, Wayland before X11. The
 * result holds either a backend and an empty problem, or no backend and a text for the user.
 */
#include "host/DesktopChoice.h"

DesktopChoice chooseDesktopBackend(const DesktopSessionFacts& facts)
{
    const bool wayland = facts.sessionType == u"wayland" || facts.waylandDisplaySet;
    if (wayland) {
        if (facts.mutterScreenCast)
            return {DesktopBackend::gnomeWayland, {}};
        if (facts.wlrScreencopy)
            return {DesktopBackend::wlroots, {}};
        // Returned even when x11DisplaySet is true, so a Wayland session never falls through to
        // X11.
        return {std::nullopt, QStringLiteral("This Wayland desktop offers no screen sharing Tessal can use: "
                                             "Tessal shares GNOME on Wayland, wlroots compositors (such as sway) "
                                             "and X11 desktops.")};
    }
    if (facts.x11DisplaySet)
        return {DesktopBackend::x11, {}};
    return {std::nullopt, QStringLiteral("No desktop to share: start Tessal in a GNOME on Wayland, a wlroots "
                                         "compositor or an X11 session (DISPLAY is not set).")};
}
