/*
 * Gives the bus names, object paths and interface names for calling mutter's screen cast, remote
 * desktop and display configuration services, and makes everything in SessionBus reachable through
 * MutterBus as well.
 */
#pragma once

#include "platform/linux/SessionBus.h"

// mutter's D-Bus interfaces on the user's session bus.
namespace MutterBus {

using namespace SessionBus;

inline constexpr char kScreenCastName[] = "org.gnome.Mutter.ScreenCast";
inline constexpr char kScreenCastPath[] = "/org/gnome/Mutter/ScreenCast";
inline constexpr char kScreenCastInterface[] = "org.gnome.Mutter.ScreenCast";
// Sessions and streams get an interface name but no path here: mutter creates these objects on
// request, and their paths come from its replies.
inline constexpr char kScreenCastSessionInterface[] = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr char kScreenCastStreamInterface[] = "org.gnome.Mutter.ScreenCast.Stream";
inline constexpr char kRemoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";
inline constexpr char kRemoteDesktopPath[] = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr char kRemoteDesktopInterface[] = "org.gnome.Mutter.RemoteDesktop";
inline constexpr char kRemoteDesktopSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr char kDisplayConfigName[] = "org.gnome.Mutter.DisplayConfig";
inline constexpr char kDisplayConfigPath[] = "/org/gnome/Mutter/DisplayConfig";
inline constexpr char kDisplayConfigInterface[] = "org.gnome.Mutter.DisplayConfig";

} // namespace MutterBus
