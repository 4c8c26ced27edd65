/*
 * Opens the connection and builds the services around it, each holding a reference to the same
 * WlrootsConnection. The workspace launcher has no connection of its own: it taps a key through
 * the event poster. Construction therefore runs from the connection to the poster to the launcher,
 * and destruction runs the other way.
 */
#include "platform/linux/wlroots/WlrootsDesktop.h"

#include "platform/linux/DesktopWorkspaceLauncher.h"
#include "platform/linux/wlroots/WlrootsCaptureService.h"
#include "platform/linux/wlroots/WlrootsConnection.h"
#include "platform/linux/wlroots/WlrootsDisplayLayout.h"
#include "platform/linux/wlroots/WlrootsEventPoster.h"
#include "platform/linux/wlroots/WlrootsInputTrust.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace {

constexpr quint32 kSuperLKeysym = 0xffeb;

} // namespace

bool WlrootsDesktop::screencopyOffered()
{
    // A connection for this question alone, closed on return; open() makes its own.
    const auto client = WaylandClient::connect();
    return client.ok() && client.value()->offers(zwlr_screencopy_manager_v1_interface);
}

Result<std::unique_ptr<WlrootsDesktop>> WlrootsDesktop::open()
{
    auto client = WaylandClient::connect();
    if (!client.ok())
        return client.error();
    return std::unique_ptr<WlrootsDesktop>(
        new WlrootsDesktop(std::make_unique<WlrootsConnection>(std::move(client).value())));
}

// Members are initialised in the order the class declares them, so m_connection must stay declared
// before the services that dereference it, and m_poster before m_workspace, whose callback takes
// its raw pointer.
WlrootsDesktop::WlrootsDesktop(std::unique_ptr<WlrootsConnection> connection)
    : m_connection(std::move(connection))
    , m_capture(std::make_unique<WlrootsCaptureService>(*m_connection))
    , m_poster(std::make_unique<WlrootsEventPoster>(*m_connection))
    , m_displays(std::make_unique<WlrootsDisplayLayout>(*m_connection))
    , m_accessibility(std::make_unique<WlrootsInputTrust>(*m_connection))
    , m_workspace(std::make_unique<DesktopWorkspaceLauncher>(
          [poster = m_poster.get()] { return poster->tapKeysym(kSuperLKeysym); }))
{
}

// The services go before the connection they use.
WlrootsDesktop::~WlrootsDesktop()
{
    // The launcher goes first because its callback points at the poster.
    m_workspace.reset();
    m_accessibility.reset();
    m_displays.reset();
    m_poster.reset();
    m_capture.reset();
}

CaptureService& WlrootsDesktop::capture() const { return *m_capture; }
EventPoster& WlrootsDesktop::poster() const { return *m_poster; }
DisplayLayout& WlrootsDesktop::displays() const { return *m_displays; }
AccessibilityTrust& WlrootsDesktop::accessibility() const { return *m_accessibility; }
WorkspaceLauncher& WlrootsDesktop::workspace() const { return *m_workspace; }
