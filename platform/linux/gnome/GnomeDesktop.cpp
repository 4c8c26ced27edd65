/*
 * Builds the GNOME services around one private bus connection and takes them down before closing
 * it. Capture and input share a registry: running streams add their sessions, and the poster picks
 * its target from them. Making a stream also makes the input trust reload, and the workspace
 * launcher works by tapping a key through the poster.
 */
#include "platform/linux/gnome/GnomeDesktop.h"

#include "platform/linux/DesktopWorkspaceLauncher.h"
#include "platform/linux/gnome/GnomeCaptureService.h"
#include "platform/linux/gnome/GnomeDisplayLayout.h"
#include "platform/linux/gnome/GnomeEventPoster.h"
#include "platform/linux/gnome/GnomeInputTrust.h"
#include "platform/linux/gnome/MutterBus.h"

#include <QPointer>

namespace {

constexpr quint32 kSuperLKeysym = 0xffeb;

} // namespace

bool GnomeDesktop::mutterOnSessionBus()
{
    // The probe uses a connection of its own and closes it again, so nothing is left open whatever
    // the answer.
    auto connection = MutterBus::openPrivateConnection();
    if (!connection.ok())
        return false;
    const bool offered = MutterBus::hasOwner(connection.value().get(), MutterBus::kScreenCastName);
    g_dbus_connection_close_sync(connection.value().get(), nullptr, nullptr);
    return offered;
}

Result<std::unique_ptr<GnomeDesktop>> GnomeDesktop::open()
{
    auto connection = MutterBus::openPrivateConnection();
    if (!connection.ok())
        return connection.error();
    return std::unique_ptr<GnomeDesktop>(new GnomeDesktop(std::move(connection).value()));
}

GnomeDesktop::GnomeDesktop(GDBusConnectionHandle connection)
    : m_connection(std::move(connection))
{
    const auto registry = std::make_shared<std::vector<GnomeCaptureStream::Active>>();
    m_capture = std::make_unique<GnomeCaptureService>(m_connection.get(), registry);
    m_poster = std::make_unique<GnomeEventPoster>(registry);
    m_displays = std::make_unique<GnomeDisplayLayout>(m_connection.get());
    m_accessibility = std::make_unique<GnomeInputTrust>(m_connection.get());
    // The trust object is destroyed before the capture service that holds this handler, hence the
    // QPointer.
    m_capture->setSessionMadeHandler([trust = QPointer(m_accessibility.get())] {
        if (trust)
            trust->reload();
    });
    // The plain poster pointer stays valid because the launcher is reset before the poster.
    m_workspace = std::make_unique<DesktopWorkspaceLauncher>([poster = m_poster.get()] {
        return poster->tapKeysym(kSuperLKeysym);
    });
}

// The services go before the connection they use.
GnomeDesktop::~GnomeDesktop()
{
    // Members are destroyed only after this body has run, which would be after the connection was
    // closed, so each is reset by hand, in reverse order of making.
    m_workspace.reset();
    m_accessibility.reset();
    m_displays.reset();
    m_poster.reset();
    m_capture.reset();
    g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
}

CaptureService& GnomeDesktop::capture() const { return *m_capture; }
EventPoster& GnomeDesktop::poster() const { return *m_poster; }
DisplayLayout& GnomeDesktop::displays() const { return *m_displays; }
AccessibilityTrust& GnomeDesktop::accessibility() const { return *m_accessibility; }
WorkspaceLauncher& GnomeDesktop::workspace() const { return *m_workspace; }
