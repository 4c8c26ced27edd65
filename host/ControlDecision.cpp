/*
 * Turns the facts of one moment into a remote-control status, and a status into a sentence for the
 * user. Neither function keeps state. The rules are early returns, so their order decides which
 * reason is reported when several apply.
 */
#include "host/ControlDecision.h"

#include "common/PlatformTexts.h"

RemoteControlStatus decideControlStatus(const ControlFacts& facts)
{
    if (!facts.connected || !facts.displayPurpose)
        return RemoteControlStatus::disconnected;
    // An empty access compares unequal to every value, so a peer without an approval ends here
    // too, as view only.
    if (facts.access != DeviceAccess::viewAndControl)
        return RemoteControlStatus::viewOnly;
    if (facts.paused)
        return RemoteControlStatus::paused;
    if (facts.inputBlocked)
        return RemoteControlStatus::permissionsRequired;
    if (!facts.captureRunning || !facts.mediaConnected || !facts.displayActive)
        return RemoteControlStatus::preparing;
    return RemoteControlStatus::allowed;
}

QString controlStatusText(RemoteControlStatus status, DesktopBackend desktop)
{
    switch (status) {
    case RemoteControlStatus::allowed:
        return QStringLiteral("Control ready");
    case RemoteControlStatus::viewOnly:
        return QStringLiteral("View only · Allow control for this device in Tessal Host.");
    case RemoteControlStatus::paused:
        return QStringLiteral("Control paused on your computer.");
    case RemoteControlStatus::permissionsRequired:
        return PlatformTexts::allowInput(desktop);
    case RemoteControlStatus::preparing:
        return QStringLiteral("Preparing remote control…");
    // Leaves the switch for the return below it, so a value outside the named ones gets a text as
    // well.
    case RemoteControlStatus::disconnected:
        break;
    }
    return QStringLiteral("Remote control is disconnected.");
}
