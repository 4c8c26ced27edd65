/*
 * Asks mutter's RemoteDesktop interface which device types it supports and reports trust only when
 * both needed ones are there. The call blocks for at most kProbeTimeout, and a failed call or a
 * value of another type counts as not trusted.
 */
#include "platform/linux/gnome/GnomeInputTrust.h"

#include "platform/linux/gnome/MutterBus.h"

using namespace MutterBus;

namespace {

// RemoteDesktop's SupportedDeviceTypes bits.
constexpr quint32 kKeyboard = 1;
constexpr quint32 kPointer = 2;

} // namespace

bool GnomeInputTrust::isTrusted()
{
    const Reply reply = call(m_connection, kRemoteDesktopName, kRemoteDesktopPath, "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", kRemoteDesktopInterface, "SupportedDeviceTypes"),
                             G_VARIANT_TYPE("(v)"), kProbeTimeout);
    if (!reply.ok())
        return false;
    GVariant* value = nullptr;
    g_variant_get(reply.value().get(), "(v)", &value);
    const GVariantHandle owned(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        return false;
    const quint32 types = g_variant_get_uint32(value);
    // Other bits do not matter: 7 & 3 is 3 and passes, while 1, a keyboard alone, does not.
    return (types & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
}
