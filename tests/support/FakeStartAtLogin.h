#pragma once

#include "platform/StartAtLogin.h"

// Start at login as a flag a test sets and reads; `refuse` makes turning it
// on or off fail with a text; `other` is what else starts the host.
class FakeStartAtLogin final : public StartAtLogin {
public:
    bool isEnabled() const override { return enabled; }
    Result<void> setEnabled(bool on) override
    {
        if (refuse)
            return TessalError{QStringLiteral("The login start entry could not be written: test")};
        enabled = on;
        return {};
    }
    QString otherStart() const override { return other; }

    bool enabled = false;
    bool refuse = false;
    QString other;
};
