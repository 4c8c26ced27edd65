#pragma once

#include "common/PointInTime.h"
#include "common/Result.h"
#include "tailnet/ComputerBattery.h"
#include "tailnet/TailnetDevice.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// What a directory session tells the client: this computer, the other devices
// of the tailnet in display order, and optionally this computer's battery.
// A plain value.
struct DeviceDirectory {
    static constexpr qint64 kFormatVersion = 1;
    static constexpr qsizetype kMaximumTailnetNameBytes = 256;
    static constexpr qsizetype kMaximumPeers = 128;
    // Directories and battery readings further than this from now, either way, are refused.
    static constexpr double kMaximumAgeSeconds = 2'592'000.0;

    qint64 version = kFormatVersion;
    QString sourceFingerprint;
    PointInTime updatedAt;
    QString tailnetName;
    TailnetDevice local;
    QList<TailnetDevice> peers;
    std::optional<ComputerBattery> battery;

    // "battery" is written only when present.
    QJsonObject toJson() const;
    // Checks member types only; validate() checks the values.
    static Result<DeviceDirectory> fromJson(const QJsonObject& object);

    // Fails with "Invalid device directory.", "Invalid device directory entry."
    // or "Invalid computer battery status.", for the first rule broken.
    Result<void> validate(const QString& expectedFingerprint, PointInTime now) const;

    bool operator==(const DeviceDirectory&) const = default;
};

inline const QString kInvalidDirectoryMessage = QStringLiteral("Invalid device directory.");
inline const QString kInvalidBatteryMessage = QStringLiteral("Invalid computer battery status.");
