/*
 * Gathers what the environment, the session bus and, where needed, the desktop probes say about
 * the session, lets chooseDesktopBackend() turn those facts into one backend, and opens it. The
 * opened desktop goes into the one matching pointer of a new object, next to the battery and
 * start-at-login services that do not depend on the desktop. services() later finds the filled
 * pointer and bundles its parts. A failure at any step comes back as an error, and no half-built
 * object reaches the caller.
 */
#include "host/LinuxHostServices.h"

#include "platform/linux/SysfsPowerSources.h"
#include "platform/linux/XdgAutostart.h"
#include "identity/SecureStore.h"
#include "platform/linux/LibsecretBackend.h"
#include "platform/linux/SessionBus.h"
#include "platform/linux/gnome/GnomeDesktop.h"
#include "platform/linux/portal/PortalDesktop.h"
#include "platform/linux/wlroots/WlrootsDesktop.h"
#include "platform/linux/x11/X11Desktop.h"

namespace {

// XDG_CURRENT_DESKTOP is a colon-separated list ("KDE", "plasma:KDE"); a
// session started without it still has KWin on the bus.
bool isKdeSession()
{
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
    // After the split "plasma:KDE" is the list "plasma", "KDE", so a whole entry has to match, in
    // either case. A match answers without touching the bus.
    if (desktops.contains(QStringLiteral("KDE"), Qt::CaseInsensitive))
        return true;
    // This connection serves a single question: it is closed again below, after the answer has
    // been taken. With no bus to ask, the session counts as not KDE.
    auto connection = SessionBus::openPrivateConnection();
    if (!connection.ok())
        return false;
    const bool kwin = SessionBus::hasOwner(connection.value().get(), "org.kde.KWin");
    g_dbus_connection_close_sync(connection.value().get(), nullptr, nullptr);
    return kwin;
}

} // namespace

DesktopSessionFacts LinuxHostServices::sessionFacts()
{
    DesktopSessionFacts facts;
    facts.sessionType = qEnvironmentVariable("XDG_SESSION_TYPE");
    // A variable that is set to an empty string counts as not set, here and for DISPLAY.
    facts.waylandDisplaySet = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    facts.x11DisplaySet = !qEnvironmentVariableIsEmpty("DISPLAY");
    // Asked only where the answer matters: a bus round trip.
    if (facts.sessionType == u"wayland" || facts.waylandDisplaySet) {
        facts.kde = isKdeSession();
        facts.mutterScreenCast = GnomeDesktop::mutterOnSessionBus();
        // The order of these assignments matters, since each probe reads the flags set before it.
        // On KDE, for example, kde makes this false without asking the compositor, and the portal
        // is asked next; under Mutter neither of the two is asked.
        facts.wlrScreencopy = !facts.mutterScreenCast && !facts.kde && WlrootsDesktop::screencopyOffered();
        facts.portalRemoteDesktop = !facts.mutterScreenCast && !facts.wlrScreencopy
                                    && PortalDesktop::remoteDesktopOffered();
    }
    return facts;
}

Result<std::unique_ptr<LinuxHostServices>> LinuxHostServices::open()
{
    const DesktopSessionFacts facts = sessionFacts();
    const DesktopChoice choice = chooseDesktopBackend(facts);
    if (!choice.backend)
        return TessalError{choice.problem};
    return open(*choice.backend, facts);
}

Result<std::unique_ptr<LinuxHostServices>> LinuxHostServices::open(DesktopBackend backend,
                                                                   const DesktopSessionFacts& facts)
{
    // The constructor is private, so std::make_unique could not call it. Every early return below
    // destroys this object again.
    std::unique_ptr<LinuxHostServices> services(new LinuxHostServices(backend));
    // Each case fills exactly one desktop pointer, the one that belongs to m_backend; services()
    // relies on that.
    switch (backend) {
    case DesktopBackend::x11: {
        auto desktop = X11Desktop::open();
        if (!desktop.ok())
            return desktop.error();
        services->m_x11 = std::move(desktop).value();
        break;
    }
    case DesktopBackend::gnomeWayland: {
        auto desktop = GnomeDesktop::open();
        if (!desktop.ok())
            return desktop.error();
        services->m_gnome = std::move(desktop).value();
        break;
    }
    case DesktopBackend::wlroots: {
        auto desktop = WlrootsDesktop::open();
        if (!desktop.ok())
            return desktop.error();
        services->m_wlroots = std::move(desktop).value();
        break;
    }
    case DesktopBackend::portal: {
        // The portal's restore tokens are kept beside the host's identity.
        auto desktop = PortalDesktop::open({std::make_shared<LibsecretBackend>(), QString(SecureStore::kHostService),
                                            facts.kde});
        if (!desktop.ok())
            return desktop.error();
        services->m_portal = std::move(desktop).value();
        break;
    }
    }
    return services;
}

LinuxHostServices::LinuxHostServices(DesktopBackend backend)
    : m_backend(backend)
    , m_power(std::make_unique<SysfsPowerSources>())
    , m_startAtLogin(std::make_unique<XdgAutostart>())
{
}

// Defined here because the header only forward-declares the service classes, and std::unique_ptr
// needs the complete types to delete them.
LinuxHostServices::~LinuxHostServices() = default;

HostServices LinuxHostServices::services() const
{
    // At most one desktop pointer is set, so the order of the tests does not affect the result.
    // The last return uses m_x11 unchecked: open() hands out an object only after one backend was
    // stored, so X11 is what remains.
    if (m_gnome) {
        return {m_gnome->capture(), m_gnome->poster(), m_gnome->displays(), m_gnome->accessibility(),
                m_gnome->workspace(), *m_power, *m_startAtLogin};
    }
    if (m_portal) {
        return {m_portal->capture(), m_portal->poster(), m_portal->displays(), m_portal->accessibility(),
                m_portal->workspace(), *m_power, *m_startAtLogin};
    }
    if (m_wlroots) {
        return {m_wlroots->capture(), m_wlroots->poster(), m_wlroots->displays(), m_wlroots->accessibility(),
                m_wlroots->workspace(), *m_power, *m_startAtLogin};
    }
    return {m_x11->capture(), m_x11->poster(),    m_x11->displays(), m_x11->accessibility(),
            m_x11->workspace(), *m_power, *m_startAtLogin};
}
