/*
 * Opens one X connection and builds the desktop's services around it. The connection must exist
 * before the services, since the poster, the display layout, the trust check and the launcher's
 * key tap each get a reference to it, while the capture service is built without one. Callers get
 * plain references that stay valid as long as this object lives.
 */
#include "platform/linux/x11/X11Desktop.h"

#include "platform/linux/DesktopWorkspaceLauncher.h"
#include "platform/linux/x11/RandrDisplayLayout.h"
#include "platform/linux/x11/X11CaptureService.h"
#include "platform/linux/x11/XTestAccessibilityTrust.h"
#include "platform/linux/x11/XTestConnection.h"
#include "platform/linux/x11/XTestEventPoster.h"

namespace {

constexpr xcb_keysym_t kSuperL = 0xffeb;

} // namespace

std::function<bool()> X11Desktop::superKeyTap(XTestConnection& connection)
{
    return [&connection] {
        const std::optional<xcb_keycode_t> super = connection.keycodeFor(kSuperL);
        // A keyboard layout may give this keysym no keycode; then nothing is pressed and the
        // caller gets false.
        if (!connection.canPostEvents() || !super)
            return false;
        connection.fakeKey(*super, true);
        connection.fakeKey(*super, false);
        // xcb buffers requests, so without the flush the tap could wait here until something else
        // is sent.
        xcb_flush(connection.get());
        return true;
    };
}

Result<std::unique_ptr<X11Desktop>> X11Desktop::open()
{
    auto connection = XTestConnection::open();
    if (!connection.ok())
        return connection.error();
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(connection).value()));
}

// m_connection is declared first in the class and so is initialized first; the later initializers
// depend on that when they dereference it.
X11Desktop::X11Desktop(std::unique_ptr<XTestConnection> connection)
    : m_connection(std::move(connection))
    , m_capture(std::make_unique<X11CaptureService>())
    , m_poster(std::make_unique<XTestEventPoster>(*m_connection))
    , m_displays(std::make_unique<RandrDisplayLayout>(*m_connection))
    , m_accessibility(std::make_unique<XTestAccessibilityTrust>(*m_connection))
    , m_workspace(std::make_unique<DesktopWorkspaceLauncher>(superKeyTap(*m_connection)))
{
}

// The services go before the connection they use.
X11Desktop::~X11Desktop()
{
    m_workspace.reset();
    m_accessibility.reset();
    m_displays.reset();
    m_poster.reset();
}

CaptureService& X11Desktop::capture() const { return *m_capture; }
EventPoster& X11Desktop::poster() const { return *m_poster; }
DisplayLayout& X11Desktop::displays() const { return *m_displays; }
AccessibilityTrust& X11Desktop::accessibility() const { return *m_accessibility; }
WorkspaceLauncher& X11Desktop::workspace() const { return *m_workspace; }
