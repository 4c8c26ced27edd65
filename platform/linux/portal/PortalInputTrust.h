#pragma once

#include "platform/AccessibilityTrust.h"

class PortalCapabilities;

// Remote input through the desktop portal is allowed while it offers both a
// keyboard and a pointer for remote desktop sessions.
//
// Main thread only. The capabilities must outlive this object.
class PortalInputTrust final : public AccessibilityTrust {
public:
    explicit PortalInputTrust(const PortalCapabilities& capabilities);

    DesktopBackend desktop() const override { return DesktopBackend::portal; }
    bool isTrusted() override;

private:
    const PortalCapabilities& m_capabilities;
};
