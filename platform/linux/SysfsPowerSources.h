#pragma once

#include "platform/PowerSources.h"

#include <QString>

// Power sources read from the kernel's power-supply class folder
// (/sys/class/power_supply), one source per supply, in name order.
// A supply of type "Battery" whose scope is not "Device" (a mouse or a phone
// charging over USB reports scope "Device") is the computer's
// "InternalBattery"; the other keys come from present, energy_now/energy_full
// (or charge_now/charge_full, or capacity out of 100) and status.
class SysfsPowerSources final : public PowerSources {
public:
    static constexpr QLatin1StringView kDefaultRoot{"/sys/class/power_supply"};

    explicit SysfsPowerSources(QString root = QString(kDefaultRoot));

    std::optional<QVariantList> sources() const override;

private:
    QString m_root;
};
