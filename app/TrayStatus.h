#pragma once

#include "platform/StatusIndicator.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class HostSession;

// The facts of one moment that the tray icon shows.
struct TrayFacts {
    bool listening = false;
    bool listenerReady = false;
    bool isStarting = false;
    // The connected device's fingerprint; nothing while none is connected.
    std::optional<QString> device;
    // It connected for its video, not only to read this computer's directory.
    bool watching = false;
    // Its input is applied now.
    bool hasControl = false;
    // It is approved for control and control is not paused: stopping it means something.
    bool controlStoppable = false;
    // The menu can open the window.
    bool window = false;
};

// Keeps the desktop's tray icon showing what the person at the computer
// must always be able to see: whether sharing runs, which device watches and
// whether it has control, with a menu to open the window, stop control, end
// the session and stop sharing in one click. The entries call the host's
// own operations, those the window's and the terminal's commands call.
//
// Main thread only. Uses the host and the indicator without owning them;
// both must outlive this object.
class TrayStatus : public QObject {
    Q_OBJECT

public:
    enum class Action { openWindow, stopControl, endSession, stopSharing };

    static inline const QString kTitle = QStringLiteral("Tessal Host");
    // The icons the package installs (and the window's resources hold) for each state.
    static inline const QString kIdleIcon = QStringLiteral("tessal-host");
    static inline const QString kSharingIcon = QStringLiteral("tessal-host-sharing");
    static inline const QString kWatchingIcon = QStringLiteral("tessal-host-watching");
    static inline const QString kControlIcon = QStringLiteral("tessal-host-control");

    // What the entries do beyond the host's own operations.
    struct Operations {
        // Brings the window up; without it the menu has no "Open Tessal Host".
        std::function<void()> openWindow;
        // By default the host's stopSharing().
        std::function<void()> stopSharing;
    };

    // The menu's entries, in order, for a menu with or without the window's entry.
    static QList<Action> actions(bool window);
    static StatusIndicatorLook lookFor(const TrayFacts& facts);
    // The icon from the window's resources at the sizes trays draw; empty for an unknown name.
    static QList<QImage> iconImages(const QString& iconName);

    // Shows the host's state on `indicator` at once and from then on.
    TrayStatus(HostSession* host, StatusIndicator* indicator, Operations operations, QObject* parent = nullptr);

private:
    void update();
    // The entry at `entry` of the menu on show, carried out only while it is enabled.
    void choose(int entry);

    HostSession* m_host;
    StatusIndicator* m_indicator;
    const Operations m_operations;
    const QList<Action> m_actions;
    StatusIndicatorLook m_look;
};
