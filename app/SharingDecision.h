#pragma once

#include "common/DesktopBackend.h"
#include "identity/DeviceAccess.h"
#include "session/RemoteControlStatus.h"

#include <QObject>
#include <QString>

#include <optional>

// What the window shows about sharing, decided from the facts of one moment.
// Pure: the window's state objects gather the facts and show the outcome, so
// every rule here is tested without a window. Icons are freedesktop icon names.

struct SharingFacts {
    bool listening = false;
    bool listenerReady = false;
    bool connected = false;
    bool isStarting = false;
    bool automaticAddress = true;
    // Tailscale reported this computer on the last refresh.
    bool tailnetCurrent = false;
};

// The toolbar's button: it stops sharing while listening and starts it otherwise.
struct SharingButton {
    Q_GADGET
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(QString help MEMBER help)
    Q_PROPERTY(bool stops MEMBER stops)
    Q_PROPERTY(bool enabled MEMBER enabled)

public:
    QString text;
    QString icon;
    QString help;
    bool stops = false;
    bool enabled = false;

    bool operator==(const SharingButton&) const = default;
};

// The status label of the Sharing page's header.
struct SharingStatusLabel {
    Q_GADGET
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(bool active MEMBER active)

public:
    QString text;
    QString icon;
    // Shown green; grey otherwise.
    bool active = false;

    bool operator==(const SharingStatusLabel&) const = default;
};

// A card with a title and a line under it; hidden when `shown` is false.
struct TitledCard {
    Q_GADGET
    Q_PROPERTY(bool shown MEMBER shown)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString text MEMBER text)

public:
    bool shown = false;
    QString title;
    QString text;

    bool operator==(const TitledCard&) const = default;
};

struct PreviewFacts {
    DesktopBackend desktop = DesktopBackend::x11;
    bool screenRecordingAllowed = false;
    bool connected = false;
    // The capture is starting or running.
    bool capturing = false;
    bool hasImage = false;
    // The preview could start now: a display is chosen and nothing runs.
    bool canStart = false;
};

// The preview block of the Sharing page.
struct PreviewBlock {
    Q_GADGET
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString note MEMBER note)
    Q_PROPERTY(bool showImage MEMBER showImage)
    Q_PROPERTY(TitledCard placeholder MEMBER placeholder)
    Q_PROPERTY(bool canStart MEMBER canStart)
    Q_PROPERTY(bool canStop MEMBER canStop)

public:
    QString title;
    // Under the title while a device watches; empty otherwise.
    QString note;
    bool showImage = false;
    // In place of the image while there is none.
    TitledCard placeholder;
    bool canStart = false;
    bool canStop = false;

    bool operator==(const PreviewBlock&) const = default;
};

struct ControlFactsForWindow {
    // The connected device's approval; nothing when none is connected or it has none.
    std::optional<DeviceAccess> access;
    bool paused = false;
    bool accessibilityAllowed = false;
    RemoteControlStatus status = RemoteControlStatus::disconnected;
    DesktopBackend desktop = DesktopBackend::x11;
};

// The remote-control line and the one control button of the connected device.
struct ControlLine {
    Q_GADGET
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(QString buttonText MEMBER buttonText)
    Q_PROPERTY(QString action MEMBER action)
    Q_PROPERTY(bool buttonEnabled MEMBER buttonEnabled)
    Q_PROPERTY(bool showEnableAccessibility MEMBER showEnableAccessibility)

public:
    static inline const QString kResume = QStringLiteral("resume");
    static inline const QString kStop = QStringLiteral("stop");
    static inline const QString kAllow = QStringLiteral("allow");

    QString text;
    QString icon;
    QString buttonText;
    // kResume, kStop or kAllow: what the button does.
    QString action;
    bool buttonEnabled = false;
    // The button that opens the input permission's settings pane, where the platform has one.
    bool showEnableAccessibility = false;

    bool operator==(const ControlLine&) const = default;
};

namespace SharingDecision {

SharingButton sharingButton(const SharingFacts& facts);
SharingStatusLabel statusLabel(const SharingFacts& facts);
// The Sharing page's headline.
QString headline(bool connected);
// The connection card's line while no device is connected.
QString connectionStatus(const SharingFacts& facts);
// The setup card: shown while a permission is missing, screen access first.
TitledCard setupCard(DesktopBackend desktop, bool screenRecordingAllowed, bool accessibilityAllowed);
PreviewBlock previewBlock(const PreviewFacts& facts);
ControlLine controlLine(const ControlFactsForWindow& facts);

} // namespace SharingDecision
