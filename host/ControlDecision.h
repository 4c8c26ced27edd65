#pragma once

#include "common/DesktopBackend.h"
#include "identity/DeviceAccess.h"
#include "session/RemoteControlStatus.h"

#include <QString>

#include <optional>

// Whether a connected client may use this computer's pointer and keyboard,
// decided from what the coordinator knows at one moment. Pure: the caller
// gathers the facts (the platform queries among them) and this only decides.
struct ControlFacts {
    // The connected peer's approval; nothing when it has none.
    std::optional<DeviceAccess> access;
    bool connected = false;
    bool displayPurpose = false;
    bool mediaConnected = false;
    bool captureRunning = false;
    // The system refuses events posted for a remote user.
    bool inputBlocked = false;
    bool displayActive = false;
    bool paused = false;
};

// The first matching rule wins: no display session, then the device's
// approval, then the user's pause (which wins over a missing permission),
// then the permission, then whether capture, video and display are ready.
RemoteControlStatus decideControlStatus(const ControlFacts& facts);

// The one-line text the window shows for a status, in the desktop's words.
QString controlStatusText(RemoteControlStatus status, DesktopBackend desktop);
