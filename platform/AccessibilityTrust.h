#pragma once

#include "common/DesktopBackend.h"

// Whether the system lets this process post input events for a remote user.
//
// Main thread only; owned by whoever created it.
class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;

    // The desktop this trust is asked of.
    virtual DesktopBackend desktop() const = 0;
    // True when this process is trusted and may post events; asks nobody.
    virtual bool isTrusted() = 0;
};
