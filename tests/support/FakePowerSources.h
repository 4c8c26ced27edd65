#pragma once

#include "platform/PowerSources.h"

// Power sources as a field a test sets; nothing means they cannot be read.
class FakePowerSources final : public PowerSources {
public:
    std::optional<QVariantList> sources() const override { return batteries; }
    std::optional<QVariantList> batteries;
};
