/*
 * Opens a private bus connection and builds the portal's services on it, wired together by
 * references and one shared registry of active captures. Capture streams add themselves to the
 * registry, and the event poster looks there for a session to send input through. Because the
 * services refer to one another, the order in which they are made and destroyed matters.
 */
#include "platform/linux/portal/PortalDesktop.h"

#include "platform/linux/DesktopWorkspaceLauncher.h"
#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalCapabilities.h"
#include "platform/linux/portal/PortalCaptureService.h"
#include "platform/linux/portal/PortalDisplayLayout.h"
#include "platform/linux/portal/PortalEventPoster.h"
#include "platform/linux/portal/PortalInputTrust.h"
#include "platform/linux/portal/PortalTokenStore.h"

using namespace PortalBus;

namespace {

constexpr quint32 kSuperLKeysym = 0xffeb;

} // namespace

// Uses a connection of its own, closed again before returning. Success of the property read is the
// whole test, so a portal that answers with no device types still counts.
bool PortalDesktop::remoteDesktopOffered()
{
    auto connection = openPrivateConnection();
    if (!connection.ok())
        return false;
    const Reply reply = call(connection.value().get(), kDesktopName, kDesktopPath, "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", kRemoteDesktopInterface, "AvailableDeviceTypes"),
                             G_VARIANT_TYPE("(v)"), kProbeTimeout);
    g_dbus_connection_close_sync(connection.value().get(), nullptr, nullptr);
    return reply.ok();
}

Result<std::unique_ptr<PortalDesktop>> PortalDesktop::open(Settings settings)
{
    auto connection = openPrivateConnection();
    if (!connection.ok())
        return connection.error();
    if (!hasOwner(connection.value().get(), kDesktopName)) {
        // No PortalDesktop exists yet to close the connection in its destructor, so this path
        // closes it itself.
        g_dbus_connection_close_sync(connection.value().get(), nullptr, nullptr);
        return TessalError{QStringLiteral("The desktop portal is not running: install xdg-desktop-portal and the "
                                          "portal of your desktop, then start Tessal again.")};
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<PortalDesktop>(new PortalDesktop(std::move(connection).value(), settings));
}

// The token store and capabilities come first because the capture service is given references to
// both.
PortalDesktop::PortalDesktop(GDBusConnectionHandle connection, const Settings& settings)
    : m_connection(std::move(connection))
    , m_tokens(std::make_unique<PortalTokenStore>(settings.secrets, settings.secretsService))
    , m_capabilities(std::make_unique<PortalCapabilities>(m_connection.get()))
{
    // Shared ownership keeps the registry alive for streams that outlast the capture service.
    const auto registry = std::make_shared<std::vector<PortalCaptureStream::Active>>();
    m_capture = std::make_unique<PortalCaptureService>(m_connection.get(), *m_capabilities, *m_tokens, registry);
    m_poster = std::make_unique<PortalEventPoster>(registry, settings.kde ? PortalEventPoster::Wheel::distance
                                                                          : PortalEventPoster::Wheel::discreteSteps);
    m_displays = std::make_unique<PortalDisplayLayout>(*m_capture);
    m_accessibility = std::make_unique<PortalInputTrust>(*m_capabilities);
    // The launcher holds a plain pointer to the poster, which is why the destructor resets
    // m_workspace before m_poster.
    m_workspace = std::make_unique<DesktopWorkspaceLauncher>([poster = m_poster.get()] {
        return poster->tapKeysym(kSuperLKeysym);
    });
}

// The services go before the connection they use.
PortalDesktop::~PortalDesktop()
{
    // Users go before what they use: the launcher before the poster, the layout before the capture
    // service, and the capture service before the capabilities. Capabilities must go while the
    // connection is open, as their destructor unsubscribes on it. The token store was given no
    // connection and is left to normal member destruction.
    m_workspace.reset();
    m_accessibility.reset();
    m_displays.reset();
    m_poster.reset();
    m_capture.reset();
    m_capabilities.reset();
    g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
}

// These references point into services owned here and end with this object.
CaptureService& PortalDesktop::capture() const { return *m_capture; }
EventPoster& PortalDesktop::poster() const { return *m_poster; }
DisplayLayout& PortalDesktop::displays() const { return *m_displays; }
AccessibilityTrust& PortalDesktop::accessibility() const { return *m_accessibility; }
WorkspaceLauncher& PortalDesktop::workspace() const { return *m_workspace; }
