#include "platform/linux/gnome/GnomeInputTrust.h"

#include "platform/linux/gnome/MutterBus.h"

#include <QPointer>

using namespace MutterBus;

namespace {

// RemoteDesktop's SupportedDeviceTypes bits.
constexpr quint32 kKeyboard = 1;
constexpr quint32 kPointer = 2;
constexpr char kDeviceTypesProperty[] = "SupportedDeviceTypes";

bool offersKeyboardAndPointer(GVariant* value)
{
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        return false;
    const quint32 types = g_variant_get_uint32(value);
    return (types & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
}

} // namespace

GnomeInputTrust::GnomeInputTrust(GDBusConnection* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_cancellable(g_cancellable_new())
{
    m_subscription = g_dbus_connection_signal_subscribe(
        m_connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kRemoteDesktopName, G_DBUS_SIGNAL_FLAGS_NONE, &GnomeInputTrust::onNameOwnerChanged, this, nullptr);
    // The first answer is waited for, so that the first question finds it.
    const Reply reply = call(m_connection, kRemoteDesktopName, kRemoteDesktopPath, "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", kRemoteDesktopInterface, kDeviceTypesProperty),
                             G_VARIANT_TYPE("(v)"), kProbeTimeout);
    if (reply.ok()) {
        GVariant* value = nullptr;
        g_variant_get(reply.value().get(), "(v)", &value);
        const GVariantHandle owned(value);
        m_trusted = offersKeyboardAndPointer(value);
    }
}

GnomeInputTrust::~GnomeInputTrust()
{
    g_cancellable_cancel(m_cancellable.get());
    g_dbus_connection_signal_unsubscribe(m_connection, m_subscription);
}

void GnomeInputTrust::reload()
{
    const quint64 generation = ++m_generation;
    getPropertyAsync(m_connection, kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopInterface,
                     kDeviceTypesProperty, m_cancellable.get(), [self = QPointer(this), generation](Reply reply) {
                         // A read that fails (mutter busy for a moment) changes nothing:
                         // mutter leaving the bus is what withdraws the trust.
                         if (!self || generation != self->m_generation || !reply.ok())
                             return;
                         self->m_trusted = offersKeyboardAndPointer(reply.value().get());
                     });
}

// Runs on the main thread: the subscription was made there.
void GnomeInputTrust::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                         GVariant* parameters, gpointer self)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    auto* trust = static_cast<GnomeInputTrust*>(self);
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    if (newOwner && *newOwner) {
        trust->reload();
        return;
    }
    // mutter has left: nothing it said before holds, and a read still under way is void.
    ++trust->m_generation;
    trust->m_trusted = false;
}
