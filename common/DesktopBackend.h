#pragma once

// The desktops the host runs on: each has its own services and its own
// words for what the user may have to allow.
// `portal`: the freedesktop portals, as on KDE Plasma.
enum class DesktopBackend { x11, gnomeWayland, wlroots, portal };
