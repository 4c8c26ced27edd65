#pragma once

#include <QMap>
#include <QString>
#include <QStringView>

#include <optional>

// What an approved device may do: watch only, or watch and (when this
// computer allows it) use the pointer and keyboard.
enum class DeviceAccess { viewOnly, viewAndControl };

// Approved devices by canonical fingerprint; keys sort ascending.
using DeviceAccessMap = QMap<QString, DeviceAccess>;

// "viewOnly" and "viewAndControl".
QString deviceAccessName(DeviceAccess access);
std::optional<DeviceAccess> deviceAccessFromName(QStringView name);
