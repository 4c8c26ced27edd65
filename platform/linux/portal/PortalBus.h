#pragma once

#include "platform/linux/SessionBus.h"

#include <QString>

// The desktop portal's D-Bus interfaces on the user's session bus.
namespace PortalBus {

using namespace SessionBus;

inline constexpr char kDesktopName[] = "org.freedesktop.portal.Desktop";
inline constexpr char kDesktopPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kRemoteDesktopInterface[] = "org.freedesktop.portal.RemoteDesktop";
inline constexpr char kScreenCastInterface[] = "org.freedesktop.portal.ScreenCast";
inline constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
inline constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";

// AvailableDeviceTypes bits.
inline constexpr quint32 kKeyboard = 1;
inline constexpr quint32 kPointer = 2;
// AvailableSourceTypes bits.
inline constexpr quint32 kMonitor = 1;
// AvailableCursorModes bits.
inline constexpr quint32 kCursorHidden = 1;
inline constexpr quint32 kCursorEmbedded = 2;
inline constexpr quint32 kCursorMetadata = 4;
// persist_mode: kept until the user revokes it.
inline constexpr quint32 kPersistUntilRevoked = 2;
// RemoteDesktop sessions can be restored from this version of the interface on.
inline constexpr quint32 kRemoteDesktopPersistVersion = 2;

// The path of the Request object the portal makes for a call of this
// connection with `token` as its handle_token: known before the call, so the
// Response is subscribed to before it can be sent.
QString requestPath(GDBusConnection* connection, const QString& token);

} // namespace PortalBus
