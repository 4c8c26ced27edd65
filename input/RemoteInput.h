#pragma once

#include "common/PlatformTexts.h"
#include "input/InputCommand.h"
#include "platform/EventPoster.h"
#include "session/SessionMessage.h"

#include <QObject>
#include <QPointF>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class AccessibilityTrust;
class DisplayLayout;
class WorkspaceLauncher;

// Turns a client's "input" messages into local pointer and keyboard events.
// Every message is checked again (control allowed, system trust, display
// active), decoded, rate-limited and then posted; the outcome is one status
// text. A message that finds control not allowed or the rate window full is
// refused before any platform service is asked. A held left button (a drag)
// is lifted when the client goes quiet, when control is withdrawn and before
// any system shortcut, always with exactly one button-up.
//
// Main thread only. Uses, but does not own, the platform services it is given;
// they must outlive it.
class RemoteInput : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 commandsAccepted READ commandsAccepted NOTIFY commandsAcceptedChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(quint32 displayID READ displayID WRITE setDisplayID NOTIFY displayIDChanged)

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds kRateWindow{1000};
    static constexpr qint64 kMessagesPerWindow = 120;
    static constexpr std::chrono::milliseconds kDragReleaseDelay{2000};

    // Modifier flags and key codes of the host's event vocabulary.
    static constexpr quint64 kCommandFlag = 0x100000;
    static constexpr quint64 kControlKeyFlags = 0x40001;
    static constexpr quint64 kDesktopArrowFlags = 0xA40101;
    static constexpr quint16 kCommandKeyCode = 55;
    static constexpr quint16 kControlKeyCode = 59;
    static constexpr quint16 kTextKeyCode = 0;
    // Each "openTerminal" starts a new terminal window: a client repeating it
    // (up to the rate limit) must not fill the desktop with them.
    static constexpr std::chrono::seconds kTerminalLaunchSpacing{1};

    // The clock measures the rate window; it must be monotonic so that a
    // change of the wall clock can neither block input nor lift the limit.
    RemoteInput(EventPoster& poster, DisplayLayout& displays, AccessibilityTrust& trust, WorkspaceLauncher& workspace,
                std::chrono::milliseconds dragReleaseDelay = kDragReleaseDelay,
                Clock clock = std::chrono::steady_clock::now, QObject* parent = nullptr);
    // Lifts a held drag: a button left pressed on the desktop would outlive the host.
    ~RemoteInput() override;

    qint64 commandsAccepted() const { return m_commandsAccepted; }
    QString status() const { return m_status; }
    bool enabled() const { return m_enabled; }
    quint32 displayID() const { return m_displayID; }
    bool dragging() const { return m_dragging; }
    QPointF lastPoint() const { return m_lastPoint; }

    // Withdrawing control also lifts a held drag.
    void setEnabled(bool enabled);
    void setDisplayID(quint32 displayID);

    // Handles one message of kind "input"; the outcome shows in status and commandsAccepted.
    void apply(const SessionMessage& message);
    // Lifts a held left button where the pointer last was and cancels the release timer.
    void releaseDrag();
    // The session it served ended: nothing of it may carry over to the next.
    void sessionEnded();

Q_SIGNALS:
    void commandsAcceptedChanged();
    void statusChanged();
    void enabledChanged();
    void displayIDChanged();

private:
    // Starts a new window once the last one has passed.
    bool rateWindowFull();
    // Counts the message when the window has room for it.
    bool withinRateLimit();
    void refuseOverRate();
    void carryOut(const InputCommand& command, const QRectF& bounds);
    void pointer(const InputCommand::Pointer& command, const QRectF& bounds);
    void scroll(const InputCommand::Scroll& command);
    void text(const InputCommand::Text& command);
    void key(const InputCommand::Key& command);
    void shortcut(const InputCommand::Shortcut& command);
    void commandShortcut(quint16 keyCode);
    void desktopShortcut(quint16 arrowKeyCode, const QString& postedStatus);
    void openTerminal();
    // Posts single events whose failure the client need not hear about.
    void postEach(const std::vector<InputEvent>& events);
    void armReleaseTimer();
    void cancelReleaseTimer();
    void setStatus(const QString& status);

    EventPoster& m_poster;
    DisplayLayout& m_displays;
    AccessibilityTrust& m_trust;
    WorkspaceLauncher& m_workspace;
    const std::chrono::milliseconds m_dragReleaseDelay;
    const Clock m_clock;

    qint64 m_commandsAccepted = 0;
    QString m_status = PlatformTexts::inputDisabledHere();
    bool m_enabled = false;
    quint32 m_displayID = 0;
    std::chrono::steady_clock::time_point m_windowStart;
    // When a terminal was last started; nothing before the first.
    std::optional<std::chrono::steady_clock::time_point> m_lastTerminalLaunch;
    QString m_lastTerminalStatus;
    qint64 m_count = 0;
    bool m_dragging = false;
    QPointF m_lastPoint;
    // The release timer that may still fire; arming or cancelling starts a new one.
    quint64 m_releaseGeneration = 0;
};
