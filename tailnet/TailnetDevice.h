#pragma once

#include "common/Result.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// One device of the tailnet as the directory lists it. A plain value.
struct TailnetDevice {
    QString id;
    QString name;
    QString dnsName;
    QString platform;
    bool online = false;
    QStringList addresses;

    static constexpr qsizetype kMaximumIdBytes = 256;
    static constexpr qsizetype kMaximumNameBytes = 256;
    static constexpr qsizetype kMaximumDnsNameBytes = 253;
    static constexpr qsizetype kMaximumPlatformBytes = 40;
    static constexpr qsizetype kMaximumAddresses = 8;
    static constexpr qsizetype kMaximumAddressBytes = 64;

    QJsonObject toJson() const;
    // Checks member types only; validate() checks the values.
    static Result<TailnetDevice> fromJson(const QJsonObject& object);

    // Fails with "Invalid device directory entry.".
    Result<void> validate() const;

    // The first IPv4 address (no colon), else the first address, else nothing.
    std::optional<QString> preferredAddress() const;
    // The icon the window shows for the device's platform.
    QString symbolName() const;

    bool operator==(const TailnetDevice&) const = default;
};

inline const QString kInvalidDirectoryEntryMessage = QStringLiteral("Invalid device directory entry.");
