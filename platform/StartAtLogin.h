#pragma once

#include "common/Result.h"

#include <QString>

// Whether the host starts, sharing, when the user logs in.
//
// Main thread only; owned by whoever created it.
class StartAtLogin {
public:
    virtual ~StartAtLogin() = default;

    virtual bool isEnabled() const = 0;
    // Turning it on twice, or off twice, is the same as once.
    virtual Result<void> setEnabled(bool enabled) = 0;
    // What else starts the host at login, such as an enabled user service,
    // in a sentence for the user; empty when nothing does. With both, the
    // second host to start stops at once.
    virtual QString otherStart() const = 0;
};
