#pragma once

#include "common/PointInTime.h"
#include "common/Result.h"

#include <QJsonObject>

#include <optional>

class PowerSources;

// This computer's battery state as a directory carries it. A plain value.
struct ComputerBattery {
    qint64 percentage = 0;
    bool isCharging = false;
    PointInTime updatedAt;

    QJsonObject toJson() const;
    static Result<ComputerBattery> fromJson(const QJsonObject& object);

    bool operator==(const ComputerBattery&) const = default;
};

// The first internal battery that is present and reports a plausible charge,
// stamped with now; nothing when there is none.
std::optional<ComputerBattery> readComputerBattery(const PowerSources& powerSources, PointInTime now);
