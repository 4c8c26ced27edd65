/*
 * Turns snapshots of the host's state into the texts, icons and flags the window shows. The
 * functions keep nothing between calls and return their outcome by value, so a caller can compare
 * it with the last one. Where several facts hold at once, the order of the tests decides which one
 * shows.
 */
#include "app/SharingDecision.h"

#include "common/PlatformTexts.h"
#include "host/ControlDecision.h"

namespace SharingDecision {

namespace {

const QString kActiveIcon = QStringLiteral("media-record-symbolic");
const QString kLockedIcon = QStringLiteral("changes-prevent-symbolic");

} // namespace

SharingButton sharingButton(const SharingFacts& facts)
{
    // Listening is tested before isStarting, so the stop button stays enabled while a start is
    // still under way.
    if (facts.listening)
        return {QStringLiteral("Stop sharing"), QStringLiteral("media-playback-stop-symbolic"),
                QStringLiteral("End remote access and stop listening for connections"), true, true};
    // Without Tailscale's address there is nothing to listen on in automatic mode.
    const bool enabled = !facts.isStarting && (!facts.automaticAddress || facts.tailnetCurrent);
    // With a fixed address tailnetCurrent does not matter: automaticAddress false and
    // tailnetCurrent false still enable the button once isStarting is false.
    return {QStringLiteral("Start sharing"), QStringLiteral("media-playback-start-symbolic"), QString(), false, enabled};
}

SharingStatusLabel statusLabel(const SharingFacts& facts)
{
    // A connected device outranks the listener's state, but the active flag still follows
    // listening.
    if (facts.connected)
        return {QStringLiteral("Device connected"), kLockedIcon, facts.listening};
    if (facts.listenerReady)
        return {QStringLiteral("Ready to connect"), kActiveIcon, facts.listening};
    if (facts.listening)
        return {QStringLiteral("Starting sharing…"), kActiveIcon, true};
    return {QStringLiteral("Sharing is off"), QStringLiteral("media-playback-pause-symbolic"), false};
}

QString headline(bool connected)
{
    return connected ? QStringLiteral("Your display is shared with an approved device.")
                     : QStringLiteral("Your desktop, within reach.");
}

QString connectionStatus(const SharingFacts& facts)
{
    // Unlike statusLabel, this counts isStarting too, so the line already changes before listening
    // turns true.
    if (facts.isStarting || (facts.listening && !facts.listenerReady))
        return QStringLiteral("Starting sharing…");
    if (facts.listening)
        return QStringLiteral("Waiting for your device");
    return QString();
}

TitledCard setupCard(DesktopBackend desktop, bool screenRecordingAllowed, bool accessibilityAllowed)
{
    if (!screenRecordingAllowed)
        return {true, QStringLiteral("Finish setting up sharing"), PlatformTexts::screenAccessLetsShare(desktop)};
    if (!accessibilityAllowed)
        return {true, QStringLiteral("Set up remote control"), PlatformTexts::inputAccessLetsControl(desktop)};
    // A default TitledCard has shown false, which hides the card.
    return {};
}

PreviewBlock previewBlock(const PreviewFacts& facts)
{
    PreviewBlock block;
    block.title = facts.connected ? QStringLiteral("Sharing display") : QStringLiteral("Local screen preview");
    if (facts.connected)
        block.note = QStringLiteral("Only approved devices can receive video");
    // An image alone is not enough: one left over after the capture ends gives way to the
    // placeholder.
    block.showImage = facts.screenRecordingAllowed && facts.capturing && facts.hasImage;
    if (!facts.screenRecordingAllowed)
        block.placeholder = {true, QStringLiteral("Allow access to your display"),
                             PlatformTexts::enableScreenAccessToPreview(facts.desktop)};
    else if (!block.showImage)
        block.placeholder = {true, QStringLiteral("Ready when you are"),
                             QStringLiteral("Preview locally, or connect an approved device to start sharing.")};
    // canStart and canStop need opposite values of capturing, so they are never both true; while a
    // connected device's capture runs, both are false.
    block.canStart = facts.screenRecordingAllowed && facts.canStart && !facts.capturing;
    // The device's video runs on the same capture: only the session's end stops it.
    block.canStop = facts.capturing && !facts.connected;
    return block;
}

ControlLine controlLine(const ControlFactsForWindow& facts)
{
    ControlLine line;
    line.text = controlStatusText(facts.status, facts.desktop);
    line.icon = facts.status == RemoteControlStatus::allowed ? QStringLiteral("input-mouse-symbolic") : kLockedIcon;
    line.showEnableAccessibility = PlatformTexts::kHasPermissionPanes && !facts.accessibilityAllowed;
    // An empty access compares unequal to viewAndControl, so without a device the last branch
    // applies and paused is ignored.
    if (facts.access == DeviceAccess::viewAndControl && facts.paused) {
        line.buttonText = QStringLiteral("Resume control");
        line.action = ControlLine::kResume;
        // Resuming needs the input permission; stopping below does not, so control can be
        // withdrawn without it.
        line.buttonEnabled = facts.accessibilityAllowed;
    } else if (facts.access == DeviceAccess::viewAndControl) {
        line.buttonText = QStringLiteral("Stop control");
        line.action = ControlLine::kStop;
        line.buttonEnabled = true;
    } else {
        line.buttonText = QStringLiteral("Allow control");
        line.action = ControlLine::kAllow;
        line.buttonEnabled = true;
    }
    return line;
}

} // namespace SharingDecision
