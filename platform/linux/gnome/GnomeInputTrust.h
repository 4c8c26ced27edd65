#pragma once

#include "platform/AccessibilityTrust.h"
#include "platform/linux/gnome/GLibHandles.h"

// Remote input on a GNOME Wayland desktop is allowed when mutter's
// RemoteDesktop interface answers and offers both a keyboard and a pointer.
//
// Main thread only. Uses the bus connection without owning it; it must outlive this object.
class GnomeInputTrust final : public AccessibilityTrust {
public:
    explicit GnomeInputTrust(GDBusConnection* connection) : m_connection(connection) {}

    DesktopBackend desktop() const override { return DesktopBackend::gnomeWayland; }
    bool isTrusted() override;

private:
    GDBusConnection* m_connection;
};
