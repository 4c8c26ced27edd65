#pragma once

#include "common/Result.h"

// Whether the host starts, sharing, when the user logs in.
//
// Main thread only; owned by whoever created it.
class StartAtLogin {
public:
    virtual ~StartAtLogin() = default;

    virtual bool isEnabled() const = 0;
    // Turning it on twice, or off twice, is the same as once.
    virtual Result<void> setEnabled(bool enabled) = 0;
};
