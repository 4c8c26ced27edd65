#pragma once

#include "platform/AccessibilityTrust.h"

class WlrootsConnection;

// Input is allowed on a wlroots compositor when it offers both virtual
// devices, the pointer and the keyboard, which it gives to any client.
//
// Main thread only. Uses the connection without owning it.
class WlrootsInputTrust final : public AccessibilityTrust {
public:
    explicit WlrootsInputTrust(WlrootsConnection& connection) : m_connection(connection) {}

    DesktopBackend desktop() const override { return DesktopBackend::wlroots; }
    bool isTrusted() override;

private:
    WlrootsConnection& m_connection;
};
