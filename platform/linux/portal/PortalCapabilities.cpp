/*
 * Keeps a snapshot of the portal's properties in m_values and answers questions about input,
 * screens and restoring from it without asking the bus. The constructor fills the snapshot with
 * two calls it waits for; later changes of the portal name's owner either start asynchronous reads
 * through reload or clear it. m_generation ties replies to the latest of these events, so late
 * ones are dropped.
 */
#include "platform/linux/portal/PortalCapabilities.h"

#include "platform/linux/portal/PortalBus.h"

#include <QPointer>

using namespace PortalBus;

namespace {

quint32 uintProperty(GVariant* properties, const char* name)
{
    // g_variant_lookup leaves the value alone when the key is absent or has another type, so both
    // cases read as 0.
    guint32 value = 0;
    g_variant_lookup(properties, name, "u", &value);
    return value;
}

// The properties of one interface from a GetAll reply, or nothing.
GVariantHandle propertiesOf(const Reply& reply)
{
    if (!reply.ok())
        return {};
    GVariant* properties = nullptr;
    // The "@" format gives a new reference to the dictionary, which the returned handle takes
    // over.
    g_variant_get(reply.value().get(), "(@a{sv})", &properties);
    return GVariantHandle(properties);
}

// Null properties set the fields to 0, which is how a failed first read ends up as nothing
// offered.
void takeRemoteDesktop(PortalCapabilities::Values& values, GVariant* properties)
{
    values.remoteDesktopVersion = properties ? uintProperty(properties, "version") : 0;
    values.deviceTypes = properties ? uintProperty(properties, "AvailableDeviceTypes") : 0;
}

void takeScreenCast(PortalCapabilities::Values& values, GVariant* properties)
{
    values.screenCastVersion = properties ? uintProperty(properties, "version") : 0;
    values.sourceTypes = properties ? uintProperty(properties, "AvailableSourceTypes") : 0;
    values.cursorModes = properties ? uintProperty(properties, "AvailableCursorModes") : 0;
}

GVariant* getAll(const char* interface)
{
    return g_variant_new("(s)", interface);
}

} // namespace

PortalCapabilities::PortalCapabilities(GDBusConnection* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_cancellable(g_cancellable_new())
{
    // Subscribed before the first read, so that an owner change during that read is not missed.
    // The match on the first argument limits the signal to the portal's own name.
    m_subscription = g_dbus_connection_signal_subscribe(
        m_connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kDesktopName, G_DBUS_SIGNAL_FLAGS_NONE, &PortalCapabilities::onNameOwnerChanged, this, nullptr);
    const Reply remote = call(m_connection, kDesktopName, kDesktopPath, "org.freedesktop.DBus.Properties", "GetAll",
                              getAll(kRemoteDesktopInterface), G_VARIANT_TYPE("(a{sv})"), kProbeTimeout);
    takeRemoteDesktop(m_values, propertiesOf(remote).get());
    const Reply cast = call(m_connection, kDesktopName, kDesktopPath, "org.freedesktop.DBus.Properties", "GetAll",
                            getAll(kScreenCastInterface), G_VARIANT_TYPE("(a{sv})"), kProbeTimeout);
    takeScreenCast(m_values, propertiesOf(cast).get());
}

PortalCapabilities::~PortalCapabilities()
{
    // Cancels reads under way, then ends the subscription, whose callback holds a plain pointer to
    // this object.
    g_cancellable_cancel(m_cancellable.get());
    g_dbus_connection_signal_unsubscribe(m_connection, m_subscription);
}

bool PortalCapabilities::offersInput() const
{
    // Both bits must be set: types 7 gives 7 & 3 = 3 and passes, while keyboard alone gives 1 and
    // fails.
    return (m_values.deviceTypes & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
}

bool PortalCapabilities::offersScreens() const
{
    return (m_values.sourceTypes & kMonitor) != 0;
}

bool PortalCapabilities::persists(bool devices) const
{
    // ScreenCast restores from its version 4 on.
    constexpr quint32 kScreenCastPersistVersion = 4;
    // Sessions with devices belong to RemoteDesktop and the others to ScreenCast, so each kind is
    // measured against its own interface's version.
    return devices ? m_values.remoteDesktopVersion >= kRemoteDesktopPersistVersion
                   : m_values.screenCastVersion >= kScreenCastPersistVersion;
}

void PortalCapabilities::reload()
{
    // Both reads below share this number. If a second reload raises it from 1 to 2, replies that
    // captured 1 are ignored, in whatever order they arrive.
    const quint64 generation = ++m_generation;
    const auto read = [this, generation](const char* interface, auto take) {
        callAsync(m_connection, kDesktopName, kDesktopPath, "org.freedesktop.DBus.Properties", "GetAll",
                  getAll(interface), G_VARIANT_TYPE("(a{sv})"), m_cancellable.get(),
                  [self = QPointer(this), generation, take](Reply reply) {
                      // A read that fails changes nothing: the portal leaving the bus is what withdraws it.
                      if (!self || generation != self->m_generation || !reply.ok())
                          return;
                      // Each reply writes its own interface's fields, so one read can succeed and
                      // update its part while the other fails.
                      take(self->m_values, propertiesOf(reply).get());
                  });
    };
    read(kRemoteDesktopInterface, &takeRemoteDesktop);
    read(kScreenCastInterface, &takeScreenCast);
}

// Runs on the main thread: the subscription was made there.
void PortalCapabilities::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                            GVariant* parameters, gpointer self)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    auto* capabilities = static_cast<PortalCapabilities*>(self);
    const gchar* newOwner = nullptr;
    // The "&s" format borrows the string from the parameters, so it is not freed here. An empty
    // new owner means that the name was released.
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    if (newOwner && *newOwner) {
        capabilities->reload();
        return;
    }
    // The portal has left: nothing it said before holds, and a read still under way is void.
    ++capabilities->m_generation;
    capabilities->m_values = {};
}
