/*
 * Turns the session facts into either a backend or a message for the user, never both, through
 * ordered tests of which the first match returns.
 */
#include "host/DesktopChoice.h"

DesktopChoice chooseDesktopBackend(const DesktopSessionFacts& facts)
{
    // Either sign is enough: sessionType "tty" with waylandDisplaySet true still counts as
    // Wayland.
    const bool wayland = facts.sessionType == u"wayland" || facts.waylandDisplaySet;
    if (wayland) {
        if (facts.mutterScreenCast)
            return {DesktopBackend::gnomeWayland, {}};
        // Both paths in this block return, so KDE without the portal gets the install hint even
        // when wlrScreencopy is true.
        if (facts.kde) {
            if (facts.portalRemoteDesktop)
                return {DesktopBackend::portal, {}};
            return {std::nullopt, QStringLiteral("KDE Plasma shares its screen through the desktop portal: install "
                                                 "xdg-desktop-portal-kde, then start Tessal again.")};
        }
        if (facts.wlrScreencopy)
            return {DesktopBackend::wlroots, {}};
        if (facts.portalRemoteDesktop)
            return {DesktopBackend::portal, {}};
        return {std::nullopt, QStringLiteral("This Wayland desktop offers no screen sharing Tessal can use: "
                                             "Tessal shares GNOME on Wayland, KDE Plasma, wlroots compositors "
                                             "(such as sway), desktops whose portal offers remote desktop, and "
                                             "X11 desktops.")};
    }
    // Reached only without a Wayland sign; a sessionType of "x11" alone does not select X11.
    if (facts.x11DisplaySet)
        return {DesktopBackend::x11, {}};
    return {std::nullopt, QStringLiteral("No desktop to share: start Tessal in a GNOME or KDE Plasma session "
                                         "on Wayland, a wlroots compositor or an X11 session (DISPLAY is not set).")};
}
