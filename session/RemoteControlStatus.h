#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// Whether the client may use this computer's pointer and keyboard, as it
// travels in "controlState" messages (as its lower-camel-case name).
enum class RemoteControlStatus {
    allowed,
    viewOnly,
    paused,
    permissionsRequired,
    preparing,
    disconnected,
};

QString remoteControlStatusName(RemoteControlStatus status);
// Only the six names exactly as written; anything else is nothing.
std::optional<RemoteControlStatus> remoteControlStatusFromName(QStringView name);
