#pragma once

#include "platform/AccessibilityTrust.h"

class XTestConnection;

// On X11 any client may post input once the server offers XTest, so trust
// means the extension is there and the connection still works.
//
// Main thread only. Uses the connection without owning it; it must outlive this object.
class XTestAccessibilityTrust final : public AccessibilityTrust {
public:
    explicit XTestAccessibilityTrust(XTestConnection& connection);

    DesktopBackend desktop() const override { return DesktopBackend::x11; }
    bool isTrusted() override;

private:
    XTestConnection& m_connection;
};
