/*
 * Sets up the services of an X11 host as one bundle. open() makes the X connection first, and only
 * on success builds the object, so a LinuxHostServices never exists without a connection. The
 * constructor lends that connection to the four services that take it, and services() hands out
 * all six.
 */
#include "platform/linux/LinuxHostServices.h"

#include "platform/linux/DesktopWorkspaceLauncher.h"
#include "platform/linux/RandrDisplayLayout.h"
#include "platform/linux/SysfsPowerSources.h"
#include "platform/linux/X11CaptureService.h"
#include "platform/linux/XTestAccessibilityTrust.h"
#include "platform/linux/XTestConnection.h"
#include "platform/linux/XTestEventPoster.h"

Result<std::unique_ptr<LinuxHostServices>> LinuxHostServices::open()
{
    auto connection = XTestConnection::open();
    if (!connection.ok())
        return connection.error();
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<LinuxHostServices>(new LinuxHostServices(std::move(connection).value()));
}

// Members initialise in declaration order: m_connection has to stay declared ahead of the services
// that dereference it here.
LinuxHostServices::LinuxHostServices(std::unique_ptr<XTestConnection> connection)
    : m_connection(std::move(connection))
    , m_capture(std::make_unique<X11CaptureService>())
    , m_poster(std::make_unique<XTestEventPoster>(*m_connection))
    , m_displays(std::make_unique<RandrDisplayLayout>(*m_connection))
    , m_accessibility(std::make_unique<XTestAccessibilityTrust>(*m_connection))
    , m_workspace(std::make_unique<DesktopWorkspaceLauncher>(*m_connection))
    , m_power(std::make_unique<SysfsPowerSources>())
{
}

// The services go before the connection they use.
LinuxHostServices::~LinuxHostServices()
{
    m_workspace.reset();
    m_accessibility.reset();
    m_displays.reset();
    m_poster.reset();
}

HostServices LinuxHostServices::services() const
{
    return {*m_capture, *m_poster, *m_displays, *m_accessibility, *m_workspace, *m_power};
}
