/*
 * Turns session messages into mouse, keyboard and scroll events for the local desktop. apply() is
 * the entry: a message passes the permission, rate, accessibility, display and decoding checks in
 * turn, and carryOut() then sends the command to the handler for its payload type. Handlers post
 * through the EventPoster or ask the WorkspaceLauncher, and the outcome is shown in one status
 * text. A drag is state that outlives a message: m_dragging and m_lastPoint remember the held
 * button, and a timer, a refusal, disabling, the end of the session or destruction lifts it.
 */
#include "input/RemoteInput.h"

#include "common/ObservableProperty.h"
#include "platform/AccessibilityTrust.h"
#include "platform/DisplayLayout.h"
#include "platform/WorkspaceLauncher.h"

#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <array>
#include <utility>

namespace {

using Type = InputEvent::Type;
using Source = InputEvent::Source;

constexpr std::array kKeyCodes{
    std::pair{u"return", quint16(36)}, std::pair{u"tab", quint16(48)},   std::pair{u"space", quint16(49)},
    std::pair{u"delete", quint16(51)}, std::pair{u"escape", quint16(53)}, std::pair{u"left", quint16(123)},
    std::pair{u"right", quint16(124)}, std::pair{u"down", quint16(125)},  std::pair{u"up", quint16(126)},
};

// Editing shortcuts: the key pressed together with Command.
constexpr std::array kEditingShortcutCodes{
    std::pair{u"selectAll", quint16(0)},
    std::pair{u"copy", quint16(8)},
    std::pair{u"paste", quint16(9)},
    std::pair{u"undo", quint16(6)},
};

// These repeat the codes of "space", "tab", "left" and "right" in kKeyCodes, so a change to one
// must be made in both places.
constexpr quint16 kSpaceKeyCode = 49;
constexpr quint16 kTabKeyCode = 48;
constexpr quint16 kLeftArrowKeyCode = 123;
constexpr quint16 kRightArrowKeyCode = 124;

// Names match exactly, case included. For shortcut() a missing entry is a normal answer: it means
// the name is not an editing shortcut.
template <typename Table>
std::optional<quint16> codeFor(const Table& table, const QString& name)
{
    for (const auto& [candidate, code] : table) {
        if (name == QStringView(candidate))
            return code;
    }
    return std::nullopt;
}

InputEvent mouseEvent(Type type, QPointF position, qint64 clickState = 0, Source source = Source::privateState)
{
    InputEvent event;
    event.type = type;
    event.source = source;
    event.position = position;
    event.clickState = clickState;
    return event;
}

InputEvent keyEvent(Type type, quint16 keyCode, quint64 flags = 0, Source source = Source::privateState)
{
    InputEvent event;
    event.type = type;
    event.source = source;
    event.keyCode = keyCode;
    event.flags = flags;
    return event;
}

// 0 maps to the first and 1 to the last row or column of points.
QPointF mapOntoDisplay(const InputCommand::Pointer& command, const QRectF& bounds)
{
    // The span is one less than the size so that 1 stays on the display: with x = 1920 and a width
    // of 1920, command.x = 1 gives 1920 + 1919 = 3839, the last column. The lower limit keeps a
    // display narrower than one point from giving a negative span.
    const double xSpan = std::max(bounds.width() - 1.0, 0.0);
    const double ySpan = std::max(bounds.height() - 1.0, 0.0);
    return {bounds.x() + command.x * xSpan, bounds.y() + command.y * ySpan};
}

// The last path component without its extension; a bundle path may end in a slash.
QString applicationName(QString location)
{
    // With a trailing slash QFileInfo would see an empty file name. "/Applications/Terminal.app/"
    // becomes "Terminal"; a lone "/" is left as it is, which also ends the loop.
    while (location.size() > 1 && location.endsWith(u'/'))
        location.chop(1);
    return QFileInfo(location).completeBaseName();
}

} // namespace

// The poster and the other services are held by reference and must outlive this object, whose
// destructor may still post a button release. m_windowStart calls m_clock, and members are
// initialised in declaration order, so m_clock has to be declared first.
RemoteInput::RemoteInput(EventPoster& poster, DisplayLayout& displays, AccessibilityTrust& trust,
                         WorkspaceLauncher& workspace, std::chrono::milliseconds dragReleaseDelay, Clock clock,
                         QObject* parent)
    : QObject(parent)
    , m_poster(poster)
    , m_displays(displays)
    , m_trust(trust)
    , m_workspace(workspace)
    , m_dragReleaseDelay(dragReleaseDelay)
    , m_clock(std::move(clock))
    , m_windowStart(m_clock())
{
}

void RemoteInput::setEnabled(bool enabled)
{
    assignObservable(this, m_enabled, enabled, &RemoteInput::enabledChanged);
    if (!enabled)
        releaseDrag();
}

void RemoteInput::setDisplayID(quint32 displayID)
{
    // Takes effect with the next message, because apply() looks up the bounds afresh each time.
    assignObservable(this, m_displayID, displayID, &RemoteInput::displayIDChanged);
}

void RemoteInput::apply(const SessionMessage& message)
{
    if (!m_enabled) {
        setStatus(QStringLiteral("Remote control is not allowed for this session."));
        return;
    }
    // A window already full refuses at once: a flood must not reach the
    // platform's checks, which may ask the desktop.
    if (rateWindowFull()) {
        refuseOverRate();
        return;
    }
    if (!m_trust.isTrusted()) {
        setStatus(PlatformTexts::inputBlocked(m_trust.desktop()));
        releaseDrag();
        return;
    }
    const std::optional<QRectF> bounds = m_displays.activeDisplayBounds(m_displayID);
    if (!bounds) {
        setStatus(QStringLiteral("The selected display is no longer active."));
        releaseDrag();
        return;
    }
    const std::optional<InputCommand> command = InputCommand::decode(message);
    // A message that does not decode leaves a drag in progress alone and does not count against
    // the rate; the release timer still runs.
    if (!command) {
        setStatus(QStringLiteral("Invalid input was rejected."));
        return;
    }
    // The command is counted here, after the other checks, so refused messages use up none of the
    // window.
    if (!withinRateLimit()) {
        refuseOverRate();
        return;
    }
    assignObservable(this, m_commandsAccepted, m_commandsAccepted + 1, &RemoteInput::commandsAcceptedChanged);
    // Set before carryOut(), so that a handler with something more exact to say, such as a failed
    // shortcut, can overwrite it.
    setStatus(PlatformTexts::inputPosted(*message.text));
    carryOut(*command, *bounds);
}

bool RemoteInput::rateWindowFull()
{
    const auto now = m_clock();
    // Not a pure query: the first call after the window has run out starts a new one at the
    // current time with a count of 0. The window is fixed, not sliding, so the count drops all at
    // once.
    if (now - m_windowStart >= kRateWindow) {
        m_count = 0;
        m_windowStart = now;
    }
    return m_count >= kMessagesPerWindow;
}

bool RemoteInput::withinRateLimit()
{
    if (rateWindowFull())
        return false;
    ++m_count;
    return true;
}

void RemoteInput::refuseOverRate()
{
    setStatus(QStringLiteral("Input rate limit reached."));
    // The dragEnd may be among the refused messages, so the button is not left waiting for it.
    releaseDrag();
}

void RemoteInput::carryOut(const InputCommand& command, const QRectF& bounds)
{
    std::visit(
        [&](const auto& payload) {
            using Payload = std::decay_t<decltype(payload)>;
            // The final else stands for Shortcut. A further payload type in InputCommand needs its
            // own branch here.
            if constexpr (std::is_same_v<Payload, InputCommand::Pointer>)
                pointer(payload, bounds);
            else if constexpr (std::is_same_v<Payload, InputCommand::Scroll>)
                scroll(payload);
            else if constexpr (std::is_same_v<Payload, InputCommand::Text>)
                text(payload);
            else if constexpr (std::is_same_v<Payload, InputCommand::Key>)
                key(payload);
            else
                shortcut(payload);
        },
        command.value);
}

void RemoteInput::pointer(const InputCommand::Pointer& command, const QRectF& bounds)
{
    using Kind = InputCommand::PointerKind;
    const QPointF point = mapOntoDisplay(command, bounds);
    switch (command.kind) {
    case Kind::dragStart:
        // Must come before m_lastPoint is overwritten: a button still held from an earlier drag is
        // lifted where that drag was, not at the new starting point.
        releaseDrag();
        m_lastPoint = point;
        m_dragging = true;
        postEach({mouseEvent(Type::leftMouseDown, point, 1)});
        // Started here and again by every dragMove, so a drag that gets no dragMove for
        // m_dragReleaseDelay is ended.
        armReleaseTimer();
        return;
    case Kind::move:
        // Recorded even while a drag swallows the event, so a later release happens at this point.
        // It does not restart the release timer.
        m_lastPoint = point;
        // A held button moves only with dragMove.
        if (!m_dragging)
            postEach({mouseEvent(Type::mouseMoved, point)});
        return;
    case Kind::dragMove:
        m_lastPoint = point;
        // Once the timer has ended a drag, late dragMove messages post nothing; a new dragStart is
        // needed.
        if (m_dragging) {
            postEach({mouseEvent(Type::leftMouseDragged, point)});
            armReleaseTimer();
        }
        return;
    case Kind::dragEnd:
        // Stored first because releaseDrag() lifts the button at m_lastPoint. Without a drag no
        // event is posted.
        m_lastPoint = point;
        releaseDrag();
        return;
    case Kind::click:
    case Kind::rightClick: {
        m_lastPoint = point;
        // A click during a drag is dropped, since its button-up would end the drag early.
        if (m_dragging)
            return;
        const bool left = command.kind == Kind::click;
        // The pointer is moved to the target before the button goes down there.
        postEach({mouseEvent(Type::mouseMoved, point),
                  mouseEvent(left ? Type::leftMouseDown : Type::rightMouseDown, point, 1),
                  mouseEvent(left ? Type::leftMouseUp : Type::rightMouseUp, point, 1)});
        return;
    }
    }
}

void RemoteInput::scroll(const InputCommand::Scroll& command)
{
    InputEvent event;
    event.type = Type::scrollWheel;
    event.scrollDelta = command.amount;
    postEach({event});
}

void RemoteInput::text(const InputCommand::Text& command)
{
    // The whole string travels on a single key press: "Hi" makes two events, not four, and both
    // carry the full text.
    InputEvent down = keyEvent(Type::keyDown, kTextKeyCode);
    down.characters = command.characters;
    InputEvent up = keyEvent(Type::keyUp, kTextKeyCode);
    up.characters = command.characters;
    postEach({down, up});
}

void RemoteInput::key(const InputCommand::Key& command)
{
    const quint16 code = codeFor(kKeyCodes, command.name).value_or(0);
    postEach({keyEvent(Type::keyDown, code), keyEvent(Type::keyUp, code)});
}

void RemoteInput::shortcut(const InputCommand::Shortcut& command)
{
    // Editing shortcuts carry Command as a flag on the key itself, with no separate modifier
    // events, and leave a drag held.
    if (const auto code = codeFor(kEditingShortcutCodes, command.name)) {
        postEach({keyEvent(Type::keyDown, *code, kCommandFlag), keyEvent(Type::keyUp, *code, kCommandFlag)});
        return;
    }
    // System shortcuts act outside the focused application: a held button is lifted first.
    releaseDrag();
    // The last branch takes every name not tested above it, so a new system shortcut needs its own
    // test before it.
    if (command.name == u"spotlight")
        commandShortcut(kSpaceKeyCode);
    else if (command.name == u"switchApp")
        commandShortcut(kTabKeyCode);
    else if (command.name == u"previousDesktop")
        desktopShortcut(kLeftArrowKeyCode, PlatformTexts::previousDesktopPosted());
    else if (command.name == u"nextDesktop")
        desktopShortcut(kRightArrowKeyCode, PlatformTexts::nextDesktopPosted());
    else if (command.name == u"showWindows")
        setStatus(m_workspace.showAllWindows() ? PlatformTexts::showWindowsRequested() : PlatformTexts::showWindowsFailed());
    else
        openTerminal();
}

void RemoteInput::commandShortcut(quint16 keyCode)
{
    // The modifier goes down first and up last, with its flags back at 0. All four events go in
    // one post() call, which gives one result for the sequence. On success the status set by
    // apply() stays.
    const bool posted = m_poster.post({
        keyEvent(Type::flagsChanged, kCommandKeyCode, kCommandFlag),
        keyEvent(Type::keyDown, keyCode, kCommandFlag),
        keyEvent(Type::keyUp, keyCode, kCommandFlag),
        keyEvent(Type::flagsChanged, kCommandKeyCode, 0),
    });
    if (!posted)
        setStatus(PlatformTexts::keyboardShortcutFailed());
}

void RemoteInput::desktopShortcut(quint16 arrowKeyCode, const QString& postedStatus)
{
    // Desktop switching listens to the system's modifier state, not a private one.
    const Source system = Source::hidSystemState;
    const bool posted = m_poster.post({
        keyEvent(Type::flagsChanged, kControlKeyCode, kControlKeyFlags, system),
        keyEvent(Type::keyDown, arrowKeyCode, kDesktopArrowFlags, system),
        keyEvent(Type::keyUp, arrowKeyCode, kDesktopArrowFlags, system),
        keyEvent(Type::flagsChanged, kControlKeyCode, 0, system),
    });
    // Unlike commandShortcut(), this replaces the status on success too, with the text for the
    // direction.
    setStatus(posted ? postedStatus : PlatformTexts::desktopShortcutFailed());
}

void RemoteInput::openTerminal()
{
    // Within the spacing the terminal asked for a moment ago stands for this request too.
    const auto now = m_clock();
    if (m_lastTerminalLaunch && now - *m_lastTerminalLaunch < kTerminalLaunchSpacing) {
        setStatus(m_lastTerminalStatus);
        return;
    }
    const std::optional<QString> location = m_workspace.defaultTerminal();
    if (!location) {
        // No launch time is recorded here, so the next request searches for a terminal again at
        // once.
        setStatus(PlatformTexts::terminalNotFound());
        return;
    }
    const QString name = applicationName(*location);
    // A failed launch counts as well: repeated requests within the spacing get the same failure
    // text without another attempt.
    m_lastTerminalLaunch = now;
    m_lastTerminalStatus = m_workspace.openApplication(*location) ? QStringLiteral("Requested ") + name
                                                                  : PlatformTexts::applicationNotOpened(name);
    setStatus(m_lastTerminalStatus);
}

void RemoteInput::postEach(const std::vector<InputEvent>& events)
{
    // Every event is its own post() call, and the results are not looked at, so one that fails
    // does not hold back those after it.
    for (const InputEvent& event : events)
        m_poster.post({event});
}

RemoteInput::~RemoteInput()
{
    releaseDrag();
}

void RemoteInput::releaseDrag()
{
    // Done even when nothing is held, so that no earlier wait can end a later drag.
    cancelReleaseTimer();
    if (!m_dragging)
        return;
    // Cleared before posting, so a second call finds nothing to lift and the button-up is sent
    // once per drag.
    m_dragging = false;
    postEach({mouseEvent(Type::leftMouseUp, m_lastPoint, 1, Source::none)});
}

void RemoteInput::sessionEnded()
{
    // The button-up is posted before the poster is told to forget its partial input.
    releaseDrag();
    m_poster.forgetPartialInput();
}

void RemoteInput::armReleaseTimer()
{
    // Say the counter is at 4: dragStart cancels with 5 and arms with 6, and the next dragMove
    // arms with 7. When the wait that holds 6 runs out, it finds 7 and does nothing; the one
    // holding 7 lifts the button.
    const quint64 generation = ++m_releaseGeneration;
    // The context object drops the wait with this object; the generation drops a re-armed or cancelled one.
    QTimer::singleShot(m_dragReleaseDelay, Qt::PreciseTimer, this, [this, generation] {
        if (generation == m_releaseGeneration)
            releaseDrag();
    });
}

void RemoteInput::cancelReleaseTimer()
{
    // The pending single shot is not stopped; it still fires, but its number no longer matches.
    ++m_releaseGeneration;
}

void RemoteInput::setStatus(const QString& status)
{
    assignObservable(this, m_status, status, &RemoteInput::statusChanged);
}
