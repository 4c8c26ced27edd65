/*
 * Checks how RemoteInput turns session messages into input events, status texts and workspace
 * requests, with recording and fake objects standing in for the desktop. A test builds a Fixture,
 * applies messages directly or through one-line scripts handled by run(), then compares what the
 * poster recorded. describe() flattens each event to a line of text, so an expected sequence is a
 * plain string list. The rate window and the terminal spacing follow a clock that the tests move
 * by hand, while the drag release timer needs real waiting in the event loop. Slots ending in
 * _data fill the rows for the slot of the same name.
 */
#include "input/RemoteInput.h"
#include "support/FakeInputPlatform.h"
#include "support/RecordingEventPoster.h"

#include <QTest>

#include <algorithm>
#include <memory>

// Lets a SessionMessage travel inside a QVariant, which is how QTest stores a column's value
// between addColumn and QFETCH.
Q_DECLARE_METATYPE(SessionMessage)
// Which events the poster cannot make; an alias, as Qt cannot register a std::function by its own name.
using CannotMake = std::function<bool(const InputEvent&)>;
Q_DECLARE_METATYPE(CannotMake)

namespace {

using namespace std::chrono_literals;
using Type = InputEvent::Type;

// Differs from the id 2 that coordinates() adds, so both displays can be active there without one
// replacing the other in the map.
constexpr quint32 kDisplay = 7;

// Sets only the kind and the action. The other fields keep what ofKind gives them, so a row that
// needs a coordinate or a mid must set it afterwards.
SessionMessage input(const QString& action)
{
    SessionMessage m = SessionMessage::ofKind(QStringLiteral("input"));
    m.text = action;
    return m;
}

SessionMessage at(const QString& action, double x, double y)
{
    SessionMessage m = input(action);
    m.x = x;
    m.y = y;
    return m;
}

// The mid field carries the argument of the action: the text to type, the name of a key, or the
// name of a shortcut.
SessionMessage withMid(const QString& action, const QString& mid)
{
    SessionMessage m = input(action);
    m.mid = mid;
    return m;
}

// There is no default case, so a compiler that checks enum switches can point out a new event type
// without a name here. An unlisted value falls through to a null string, and its log line would
// then begin with a space.
QString typeName(Type type)
{
    switch (type) {
    case Type::leftMouseDown: return QStringLiteral("leftMouseDown");
    case Type::leftMouseUp: return QStringLiteral("leftMouseUp");
    case Type::rightMouseDown: return QStringLiteral("rightMouseDown");
    case Type::rightMouseUp: return QStringLiteral("rightMouseUp");
    case Type::mouseMoved: return QStringLiteral("mouseMoved");
    case Type::leftMouseDragged: return QStringLiteral("leftMouseDragged");
    case Type::keyDown: return QStringLiteral("keyDown");
    case Type::keyUp: return QStringLiteral("keyUp");
    case Type::flagsChanged: return QStringLiteral("flagsChanged");
    case Type::scrollWheel: return QStringLiteral("scrollWheel");
    }
    return {};
}

// The source is part of each described line because it differs within one gesture: a drag is
// pressed with the private source but lifted with none.
QString sourceName(InputEvent::Source source)
{
    switch (source) {
    case InputEvent::Source::none: return QStringLiteral("no source");
    case InputEvent::Source::privateState: return QStringLiteral("private");
    case InputEvent::Source::hidSystemState: return QStringLiteral("system");
    }
    return {};
}

// One line per event with every field that matters for its type, so tables read like event logs.
QString describe(const InputEvent& event)
{
    // Type and source frame each line, and the switch picks the middle part. Fields left out for a
    // type, such as the position of a key event, are not checked by any comparison of these lines.
    QString text = typeName(event.type) + u' ';
    switch (event.type) {
    case Type::keyDown:
    case Type::keyUp:
    case Type::flagsChanged:
        // Flags are written in base 16 without padding, so expected strings must use the shortest
        // lowercase form: 0x0 or 0x100000, not 0x00000000.
        text += QStringLiteral("key %1 flags 0x%2").arg(event.keyCode).arg(event.flags, 0, 16);
        // Quoted characters appear only when the event carries some, so a text event reads
        // differently from a key press with the same key code. They go in through their own arg()
        // call, so a percent sign in the text cannot be taken for a placeholder.
        if (!event.characters.isEmpty())
            text += QStringLiteral(" \"%1\"").arg(event.characters);
        break;
    case Type::scrollWheel:
        text += QStringLiteral("delta %1 flags 0x%2").arg(event.scrollDelta).arg(event.flags, 0, 16);
        break;
    default:
        // Covers the remaining types, which are all pointer events. Coordinates use the default
        // number format, so whole values print as 50 and not 50.0.
        text += QStringLiteral("(%1, %2) click %3 flags 0x%4")
                    .arg(event.position.x())
                    .arg(event.position.y())
                    .arg(event.clickState)
                    .arg(event.flags, 0, 16);
    }
    return text + u' ' + sourceName(event.source);
}

// Keeps the posting order, so comparing two lists checks the order and the number of events as
// well as their fields.
QStringList describe(const std::vector<InputEvent>& events)
{
    QStringList lines;
    for (const InputEvent& event : events)
        lines.append(describe(event));
    return lines;
}

// A RemoteInput with control allowed on one display of 101 x 101 points, so
// that 0.5 maps to 50, and a clock the test moves by hand.
struct Fixture {
    // The input receives references to the members below and a lambda that captures this, so a
    // Fixture must stay at the address where it was built. The clock lambda reads now on each
    // call, which is why a later change to now takes effect at once.
    explicit Fixture(std::chrono::milliseconds releaseDelay = RemoteInput::kDragReleaseDelay)
        : input(poster, displays, trust, workspace, releaseDelay, [this] { return now; })
    {
        // Positions run to the last point, so the factor is 101 - 1 = 100: a fraction of 0.1 gives
        // 10 and a fraction of 1 gives 100.
        displays.active.insert(kDisplay, QRectF(0, 0, 101, 101));
        input.setDisplayID(kDisplay);
        input.setEnabled(true);
    }

    QStringList events() const { return describe(poster.posted); }
    qsizetype count(Type type) const
    {
        return std::count_if(poster.posted.begin(), poster.posted.end(),
                             [type](const InputEvent& e) { return e.type == type; });
    }

    RecordingEventPoster poster;
    FakeDisplayLayout displays;
    FakeAccessibilityTrust trust;
    FakeWorkspaceLauncher workspace;
    // Starts at the clock's zero and moves only when a test adds to it. It does not drive the drag
    // release timer, which runs in real time.
    std::chrono::steady_clock::time_point now{};
    // Must stay the last member. Members are built in declaration order and destroyed in reverse,
    // so the objects it refers to exist before it and outlive it. That matters because destroying
    // an input in mid-drag still posts a button release to the poster.
    RemoteInput input;
};

// Runs a script line: "dragStart 0.5 0.5", "shortcut spotlight", "disable", "untrusted", "inactive".
void run(Fixture& f, const QString& line)
{
    // Apart from the four bare words tested below, a line must have two or three words. Three
    // words mean an action with two coordinates, so text containing a space cannot be scripted
    // this way. Two words mean an action with its mid, and an unknown single word would index past
    // the end of the list.
    const QStringList words = line.split(u' ');
    if (line == u"disable")
        f.input.setEnabled(false);
    else if (line == u"untrusted")
        f.trust.trusted = false;
    else if (line == u"inactive")
        f.displays.active.clear();
    else if (line == u"release")
        f.input.releaseDrag();
    else if (words.size() == 3)
        f.input.apply(at(words[0], words[1].toDouble(), words[2].toDouble()));
    else
        f.input.apply(withMid(words[0], words[1]));
}

} // namespace

// QTest calls each private slot as a test, once per row where a matching _data slot exists. Each
// test builds its own input, so no drag, count or clock carries over.
class RemoteInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rateWindow()
    {
        Fixture f;
        // Refused before the rate check, so they do not count.
        f.input.apply(input(QStringLiteral("teleport")));
        // Takes the first of the 120 places in the window, and holds the button down so that
        // reaching the limit has a drag to end.
        f.input.apply(at(QStringLiteral("dragStart"), 0.5, 0.5));
        // Starting at 1 gives 119 moves, which with the dragStart makes exactly 120 accepted
        // messages. The clock ends at 119 ms, well inside the window.
        for (int i = 1; i < 120; ++i) {
            f.now += 1ms;
            f.input.apply(at(QStringLiteral("dragMove"), 0.5, 0.5));
        }
        QCOMPARE(f.input.commandsAccepted(), 120);
        // The 120th message is still served and the drag is still held: the limit is inclusive,
        // and only the message after it is refused.
        QCOMPARE(f.input.status(), QStringLiteral("Posted dragMove to the desktop"));
        QCOMPARE(f.count(Type::leftMouseUp), 0);

        // The clock is now at 119 + 500 = 619 ms. The refused move is not posted, but it does end
        // the drag, so a button is not left down while messages are being dropped.
        f.now += 500ms;
        f.input.apply(at(QStringLiteral("move"), 0.0, 0.0));
        QCOMPARE(f.input.status(), QStringLiteral("Input rate limit reached."));
        QCOMPARE(f.input.commandsAccepted(), 120);
        QVERIFY(!f.input.dragging());
        // The release lands on the last drag position, not on the (0, 0) that the refused move
        // asked for.
        QCOMPARE(f.events().last(), QStringLiteral("leftMouseUp (50, 50) click 1 flags 0x0 no source"));
        QCOMPARE(f.count(Type::mouseMoved), 0);

        // The window began at construction; 999 ms later it still holds.
        f.now += 380ms;
        f.input.apply(at(QStringLiteral("move"), 0.0, 0.0));
        QCOMPARE(f.input.status(), QStringLiteral("Input rate limit reached."));

        // 619 + 380 + 1 = 1000 ms since construction, the first instant of a new window. The
        // refused messages in between did not extend the old one.
        f.now += 1ms;
        f.input.apply(at(QStringLiteral("move"), 0.0, 0.0));
        QCOMPARE(f.input.status(), QStringLiteral("Posted move to the desktop"));
        QCOMPARE(f.input.commandsAccepted(), 121);
        // Still one release in total: the second refused move found no drag left to end.
        QCOMPARE(f.count(Type::leftMouseUp), 1);
    }

    // Past the limit a message asks the platform nothing: a flood costs one
    // window of checks, however long it goes on.
    void floodAsksThePlatformOnlyWithinTheLimit()
    {
        Fixture f;
        // The clock stands still, so all 1000 messages fall into one window.
        for (int i = 0; i < 1000; ++i)
            f.input.apply(at(QStringLiteral("move"), 0.5, 0.5));
        QCOMPARE(f.input.status(), QStringLiteral("Input rate limit reached."));
        QCOMPARE(f.input.commandsAccepted(), RemoteInput::kMessagesPerWindow);
        // One trust query and one display query per accepted message, and none for the rest, shows
        // that the limit is tested before either platform check.
        QCOMPARE(qint64(f.trust.queries), RemoteInput::kMessagesPerWindow);
        QCOMPARE(qint64(f.displays.queries), RemoteInput::kMessagesPerWindow);
        QCOMPARE(qint64(f.poster.posted.size()), RemoteInput::kMessagesPerWindow);

        // The next window asks again.
        f.now += RemoteInput::kRateWindow;
        // A step of exactly kRateWindow is enough, since the window's end belongs to the next one.
        f.input.apply(at(QStringLiteral("move"), 0.5, 0.5));
        QCOMPARE(f.input.status(), QStringLiteral("Posted move to the desktop"));
        QCOMPARE(qint64(f.trust.queries), RemoteInput::kMessagesPerWindow + 1);
    }

    // A device that may only watch makes no platform call at all, whatever it sends.
    void viewOnlyMessagesAskThePlatformNothing_data()
    {
        QTest::addColumn<SessionMessage>("message");
        QTest::newRow("move") << at(QStringLiteral("move"), 0.5, 0.5);
        QTest::newRow("click") << at(QStringLiteral("click"), 0.5, 0.5);
        QTest::newRow("dragStart") << at(QStringLiteral("dragStart"), 0.5, 0.5);
        QTest::newRow("text") << withMid(QStringLiteral("text"), QStringLiteral("hello"));
        QTest::newRow("key") << withMid(QStringLiteral("key"), QStringLiteral("return"));
        QTest::newRow("system shortcut") << withMid(QStringLiteral("shortcut"), QStringLiteral("showWindows"));
        QTest::newRow("terminal") << withMid(QStringLiteral("shortcut"), QStringLiteral("openTerminal"));
        // With control allowed this action would count as invalid. Here it must give the same
        // refusal as the other rows, so permission is checked before the message is examined.
        QTest::newRow("invalid") << input(QStringLiteral("teleport"));
    }

    void viewOnlyMessagesAskThePlatformNothing()
    {
        QFETCH(SessionMessage, message);
        Fixture f;
        // A terminal is available, so the empty request list below can only come from the refusal
        // and not from having nothing to open.
        f.workspace.terminal = QStringLiteral("/usr/bin/xterm");
        f.input.setEnabled(false);
        // 200 messages exceed the window's limit of 120, yet the status must still name the
        // missing permission. Refused messages therefore never reach the rate limit.
        for (int i = 0; i < 200; ++i)
            f.input.apply(message);
        QCOMPARE(f.input.status(), QStringLiteral("Remote control is not allowed for this session."));
        QCOMPARE(f.trust.queries, 0);
        QCOMPARE(f.displays.queries, 0);
        QVERIFY(f.poster.posted.empty());
        QCOMPARE(f.poster.forgotten, 0);
        QCOMPARE(f.workspace.requests, QStringList());
        QCOMPARE(f.input.commandsAccepted(), 0);
    }

    void coordinates_data()
    {
        QTest::addColumn<QRectF>("bounds");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<QPointF>("expected");

        // A fraction maps to origin + fraction * (size - 1), so that 1.0 hits the last point
        // inside the display. For a width of 1512 that is 1511, and 0.5 gives 755.5, which is kept
        // unrounded.
        const QRectF main(0, 0, 1512, 982);
        // Lies to the right of the first display and starts above it, so the origin must be added
        // and may be negative: 1512 + 1511 = 3023 across and -200 + 981 = 781 down.
        const QRectF second(1512, -200, 1512, 982);
        QTest::newRow("bottom-right corner") << main << 1.0 << 1.0 << QPointF(1511, 981);
        QTest::newRow("top middle") << main << 0.5 << 0.0 << QPointF(755.5, 0);
        QTest::newRow("second display, top-left") << second << 0.0 << 0.0 << QPointF(1512, -200);
        QTest::newRow("second display, bottom-right") << second << 1.0 << 1.0 << QPointF(3023, 781);
        QTest::newRow("second display, top middle") << second << 0.5 << 0.0 << QPointF(2267.5, -200);
        // With a size of 0, size - 1 would be -1 and move the point to (-31, 39), outside the
        // display. The extent must stop at 0 instead.
        QTest::newRow("empty display stays at its corner") << QRectF(-30, 40, 0, 0) << 1.0 << 1.0 << QPointF(-30, 40);
    }

    void coordinates()
    {
        QFETCH(QRectF, bounds);
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(QPointF, expected);

        Fixture f;
        // The fixture's own display stays active beside this one, so a correct point also shows
        // that the chosen id decides which bounds are used.
        f.displays.active.insert(2, bounds);
        f.input.setDisplayID(2);
        f.input.apply(at(QStringLiteral("click"), x, y));
        // A click is a move, a press and a release. Checking the count first keeps the loop below
        // from passing on an empty list.
        QCOMPARE(f.poster.posted.size(), 3u);
        for (const InputEvent& event : f.poster.posted)
            QCOMPARE(event.position, expected);
        QCOMPARE(f.input.lastPoint(), expected);
    }

    void pointerSequences_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("expected");

        // Templates for the events of a drag, with the position filled in by arg(). The release
        // has no source, unlike the release of a plain click, which is why the click row spells
        // out its own. Drag moves carry click 0, while press and release carry 1.
        const QString down = QStringLiteral("leftMouseDown (%1) click 1 flags 0x0 private");
        const QString up = QStringLiteral("leftMouseUp (%1) click 1 flags 0x0 no source");
        const QString dragged = QStringLiteral("leftMouseDragged (%1) click 0 flags 0x0 private");

        QTest::newRow("click")
            << QStringList{QStringLiteral("click 0.5 0.5")}
            << QStringList{QStringLiteral("mouseMoved (50, 50) click 0 flags 0x0 private"), down.arg(u"50, 50"),
                           QStringLiteral("leftMouseUp (50, 50) click 1 flags 0x0 private")};
        QTest::newRow("right click")
            << QStringList{QStringLiteral("rightClick 0 1")}
            << QStringList{QStringLiteral("mouseMoved (0, 100) click 0 flags 0x0 private"),
                           QStringLiteral("rightMouseDown (0, 100) click 1 flags 0x0 private"),
                           QStringLiteral("rightMouseUp (0, 100) click 1 flags 0x0 private")};
        QTest::newRow("drag start, move, end")
            << QStringList{QStringLiteral("dragStart 0 0"), QStringLiteral("dragMove 0.5 0.5"), QStringLiteral("dragEnd 1 1")}
            << QStringList{down.arg(u"0, 0"), dragged.arg(u"50, 50"), up.arg(u"100, 100")};
        // The first button is lifted at (10, 10), where the last dragMove left it, and only then
        // pressed again at (100, 100). Without the release between them there would be two presses
        // in a row.
        QTest::newRow("a second dragStart lifts the first button")
            << QStringList{QStringLiteral("dragStart 0 0"), QStringLiteral("dragMove 0.1 0.1"), QStringLiteral("dragStart 1 1")}
            << QStringList{down.arg(u"0, 0"), dragged.arg(u"10, 10"), up.arg(u"10, 10"), down.arg(u"100, 100")};
        // Neither the move nor the click may reach the desktop while the button is held, because a
        // click's own release would end the drag early.
        QTest::newRow("move and click while dragging post nothing, dragEnd lifts where it ends")
            << QStringList{QStringLiteral("dragStart 0 0"), QStringLiteral("move 0.2 0.2"), QStringLiteral("click 0.3 0.3"),
                           QStringLiteral("dragEnd 0.4 0.4")}
            << QStringList{down.arg(u"0, 0"), up.arg(u"40, 40")};
        QTest::newRow("dragMove and dragEnd without dragStart post nothing")
            << QStringList{QStringLiteral("dragMove 0.2 0.2"), QStringLiteral("dragEnd 0.3 0.3")} << QStringList{};
        // The move posts no event but still updates the held position, so the release comes at
        // (100, 0) and not at (50, 50). The release and dragEnd that follow find no drag and add
        // nothing.
        QTest::newRow("withdrawing control lifts the button once")
            << QStringList{QStringLiteral("dragStart 0.5 0.5"), QStringLiteral("move 1 0"), QStringLiteral("disable"),
                           QStringLiteral("release"), QStringLiteral("dragEnd 0 0")}
            << QStringList{down.arg(u"50, 50"), up.arg(u"100, 0")};
        // Losing trust posts nothing by itself. The next message finds it gone and lifts the
        // button at the last known point (50, 50), because the dragEnd carrying (0, 0) is itself
        // refused.
        QTest::newRow("lost trust lifts the button")
            << QStringList{QStringLiteral("dragStart 0.5 0.5"), QStringLiteral("untrusted"), QStringLiteral("dragEnd 0 0")}
            << QStringList{down.arg(u"50, 50"), up.arg(u"50, 50")};
        QTest::newRow("an inactive display lifts the button")
            << QStringList{QStringLiteral("dragStart 0.5 0.5"), QStringLiteral("inactive"), QStringLiteral("dragEnd 0 0")}
            << QStringList{down.arg(u"50, 50"), up.arg(u"50, 50")};
        // An x of 2 is outside the range from 0 to 1, so that message is dropped without moving or
        // ending the drag, and the later dragEnd works as usual.
        QTest::newRow("an invalid message keeps the drag")
            << QStringList{QStringLiteral("dragStart 0.5 0.5"), QStringLiteral("dragMove 2 0"), QStringLiteral("dragEnd 0 0")}
            << QStringList{down.arg(u"50, 50"), up.arg(u"0, 0")};
        // The word "up" names a key here and not a release, so it gives both a keyDown and a
        // keyUp. Ordinary keys and editing shortcuts go out between press and release without
        // touching the button.
        QTest::newRow("typing keeps the drag")
            << QStringList{QStringLiteral("dragStart 0 0"), QStringLiteral("key up"), QStringLiteral("shortcut copy"),
                           QStringLiteral("dragEnd 0 0")}
            << QStringList{down.arg(u"0, 0"), QStringLiteral("keyDown key 126 flags 0x0 private"),
                           QStringLiteral("keyUp key 126 flags 0x0 private"),
                           QStringLiteral("keyDown key 8 flags 0x100000 private"),
                           QStringLiteral("keyUp key 8 flags 0x100000 private"), up.arg(u"0, 0")};
        // The release must come before the first modifier event, so the shortcut does not start
        // with the mouse button down. The final dragEnd then has nothing to lift.
        QTest::newRow("a system shortcut lifts the button first")
            << QStringList{QStringLiteral("dragStart 0.5 0.5"), QStringLiteral("shortcut switchApp"), QStringLiteral("dragEnd 0 0")}
            << QStringList{down.arg(u"50, 50"), up.arg(u"50, 50"),
                           QStringLiteral("flagsChanged key 55 flags 0x100000 private"),
                           QStringLiteral("keyDown key 48 flags 0x100000 private"),
                           QStringLiteral("keyUp key 48 flags 0x100000 private"),
                           QStringLiteral("flagsChanged key 55 flags 0x0 private")};
        // This shortcut goes to the workspace and posts no key events, so the drag's own press and
        // release are the whole log.
        QTest::newRow("opening an application lifts the button first")
            << QStringList{QStringLiteral("dragStart 0.5 0.5"), QStringLiteral("shortcut showWindows")}
            << QStringList{down.arg(u"50, 50"), up.arg(u"50, 50")};
    }

    void pointerSequences()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, expected);

        Fixture f;
        // A single fixture serves the whole script, so each line acts on the drag state left by
        // the line before it.
        for (const QString& line : script)
            run(f, line);
        QCOMPARE(f.events(), expected);
    }

    void commands_data()
    {
        QTest::addColumn<SessionMessage>("message");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("status");

        // Expected pair for a key pressed with its flags set directly on the key events, without
        // separate modifier events around it.
        const auto command = [](const char* key, const char* flags) {
            return QStringList{QStringLiteral("keyDown key %1 flags %2 private").arg(QLatin1StringView(key), QLatin1StringView(flags)),
                               QStringLiteral("keyUp key %1 flags %2 private").arg(QLatin1StringView(key), QLatin1StringView(flags))};
        };
        // Here the modifier is pressed and released as events of its own. The last line returns
        // the flags to 0x0, without which the modifier would stay held after the shortcut.
        const auto withCommand = [](const char* key) {
            return QStringList{QStringLiteral("flagsChanged key 55 flags 0x100000 private"),
                               QStringLiteral("keyDown key %1 flags 0x100000 private").arg(QLatin1StringView(key)),
                               QStringLiteral("keyUp key %1 flags 0x100000 private").arg(QLatin1StringView(key)),
                               QStringLiteral("flagsChanged key 55 flags 0x0 private")};
        };
        // Same four-step shape as withCommand, but with the system source and different flags on
        // the modifier and on the key. The flags of the key events include the bits of the
        // modifier event.
        const auto withControl = [](const char* key) {
            return QStringList{QStringLiteral("flagsChanged key 59 flags 0x40001 system"),
                               QStringLiteral("keyDown key %1 flags 0xa40101 system").arg(QLatin1StringView(key)),
                               QStringLiteral("keyUp key %1 flags 0xa40101 system").arg(QLatin1StringView(key)),
                               QStringLiteral("flagsChanged key 59 flags 0x0 system")};
        };
        const QString shortcutPosted = QStringLiteral("Posted shortcut to the desktop");

        QTest::newRow("move") << at(QStringLiteral("move"), 1, 0) << QStringList{QStringLiteral("mouseMoved (100, 0) click 0 flags 0x0 private")} << QStringLiteral("Posted move to the desktop");
        // For a scroll y is a distance, not a fraction, so values outside 0 to 1 are valid. It is
        // cut towards zero: -40.7 becomes -40, where rounding would give -41.
        QTest::newRow("scroll down") << [] { SessionMessage m = input(QStringLiteral("scroll")); m.y = -40.7; return m; }()
                                     << QStringList{QStringLiteral("scrollWheel delta -40 flags 0x0 private")} << QStringLiteral("Posted scroll to the desktop");
        // The whole string travels in one down and up pair with key code 0, and not as one pair
        // per letter.
        QTest::newRow("text with an accent: two events carrying all five units")
            << withMid(QStringLiteral("text"), QStringLiteral("héllo"))
            << QStringList{QStringLiteral("keyDown key 0 flags 0x0 \"héllo\" private"), QStringLiteral("keyUp key 0 flags 0x0 \"héllo\" private")}
            << QStringLiteral("Posted text to the desktop");
        QTest::newRow("key return") << withMid(QStringLiteral("key"), QStringLiteral("return")) << command("36", "0x0") << QStringLiteral("Posted key to the desktop");
        QTest::newRow("key delete") << withMid(QStringLiteral("key"), QStringLiteral("delete")) << command("51", "0x0") << QStringLiteral("Posted key to the desktop");
        QTest::newRow("key down") << withMid(QStringLiteral("key"), QStringLiteral("down")) << command("125", "0x0") << QStringLiteral("Posted key to the desktop");
        // Shares key code 0 with the text row above. The flags and the absence of quoted
        // characters tell the two apart.
        QTest::newRow("selectAll") << withMid(QStringLiteral("shortcut"), QStringLiteral("selectAll")) << command("0", "0x100000") << shortcutPosted;
        QTest::newRow("copy") << withMid(QStringLiteral("shortcut"), QStringLiteral("copy")) << command("8", "0x100000") << shortcutPosted;
        QTest::newRow("paste") << withMid(QStringLiteral("shortcut"), QStringLiteral("paste")) << command("9", "0x100000") << shortcutPosted;
        QTest::newRow("undo") << withMid(QStringLiteral("shortcut"), QStringLiteral("undo")) << command("6", "0x100000") << shortcutPosted;
        QTest::newRow("spotlight") << withMid(QStringLiteral("shortcut"), QStringLiteral("spotlight")) << withCommand("49") << shortcutPosted;
        QTest::newRow("switchApp") << withMid(QStringLiteral("shortcut"), QStringLiteral("switchApp")) << withCommand("48") << shortcutPosted;
        // The two desktop shortcuts report texts of their own instead of the shared shortcut
        // status.
        QTest::newRow("previousDesktop") << withMid(QStringLiteral("shortcut"), QStringLiteral("previousDesktop")) << withControl("123")
                                         << QStringLiteral("Posted Control-Alt-Left for previous desktop");
        QTest::newRow("nextDesktop") << withMid(QStringLiteral("shortcut"), QStringLiteral("nextDesktop")) << withControl("124")
                                     << QStringLiteral("Posted Control-Alt-Right for next desktop");
        // No key events are expected: the status alone tells these last two rows apart here, and
        // workspaceRequests() checks what the workspace was asked.
        QTest::newRow("showWindows") << withMid(QStringLiteral("shortcut"), QStringLiteral("showWindows")) << QStringList{}
                                     << QStringLiteral("Requested the window overview");
        QTest::newRow("openTerminal") << withMid(QStringLiteral("shortcut"), QStringLiteral("openTerminal")) << QStringList{}
                                      << QStringLiteral("Requested Terminal");
    }

    void commands()
    {
        QFETCH(SessionMessage, message);
        QFETCH(QStringList, expected);
        QFETCH(QString, status);

        Fixture f;
        // The trailing slash is part of the test. The status name comes from the last real path
        // component with .app removed, so this path must give "Terminal" and not an empty name.
        f.workspace.terminal = QStringLiteral("/System/Applications/Utilities/Terminal.app/");
        f.input.apply(message);
        QCOMPARE(f.events(), expected);
        QCOMPARE(f.input.status(), status);
        QCOMPARE(f.input.commandsAccepted(), 1);
    }

    void workspaceRequests()
    {
        Fixture f;
        // The status shortens the file name to gnome-terminal, while the request must keep the
        // full path, since that is what gets opened.
        f.workspace.terminal = QStringLiteral("/usr/bin/gnome-terminal.wrapper");
        f.input.apply(withMid(QStringLiteral("shortcut"), QStringLiteral("showWindows")));
        f.input.apply(withMid(QStringLiteral("shortcut"), QStringLiteral("openTerminal")));
        QCOMPARE(f.input.status(), QStringLiteral("Requested gnome-terminal"));
        QCOMPARE(f.workspace.requests,
                 QStringList({QStringLiteral("show all windows"), QStringLiteral("open /usr/bin/gnome-terminal.wrapper")}));
    }

    // A client repeating "openTerminal" gets one terminal a second, not one a message.
    void terminalLaunchesAreSpaced()
    {
        Fixture f;
        f.workspace.terminal = QStringLiteral("/usr/bin/xterm");
        const SessionMessage open = withMid(QStringLiteral("shortcut"), QStringLiteral("openTerminal"));
        // Five requests at the same instant lead to one launch. The first succeeds with the clock
        // at zero, so an input that has launched nothing must not behave as if it had just
        // launched at that time.
        for (int i = 0; i < 5; ++i)
            f.input.apply(open);
        QCOMPARE(f.workspace.requests.size(), 1);
        QCOMPARE(f.input.status(), QStringLiteral("Requested xterm"));
        // The four repeats count as accepted and leave the earlier status in place: they are held
        // back quietly and not reported as failures.
        QCOMPARE(f.input.commandsAccepted(), 5);
        f.now += std::chrono::milliseconds(999);
        f.input.apply(open);
        QCOMPARE(f.workspace.requests.size(), 1);
        // Exactly 1000 ms after the launch the next one is allowed. The request held back at 999
        // ms did not restart the wait, so spacing runs from the last launch and not from the last
        // request.
        f.now += std::chrono::milliseconds(1);
        f.input.apply(open);
        QCOMPARE(f.workspace.requests.size(), 2);
    }

    void failures_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<CannotMake>("cannotMake");
        QTest::addColumn<bool>("workspaceAccepts");
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("accepted");

        const CannotMake everything = [](const InputEvent&) { return true; };
        // Left empty on purpose: the rows using it fail for reasons other than creating an event.
        const CannotMake nothing;
        // Refuses only the last event of a modifier shortcut, the one that returns the flags to 0.
        // Since failures() requires that nothing was posted, the whole sequence must be created
        // before its first event goes out. Posting as it goes would leave the modifier held down.
        const CannotMake releaseOnly = [](const InputEvent& e) {
            return e.type == Type::flagsChanged && e.flags == 0;
        };

        // The accepted count separates two kinds of failure. The first four rows are turned away
        // before acceptance and expect 0, while the later ones are accepted, fail while being
        // carried out, and expect 1.
        QTest::newRow("control not allowed") << QStringList{QStringLiteral("disable"), QStringLiteral("click 0 0")} << nothing << true
                                             << QStringLiteral("Remote control is not allowed for this session.") << qint64(0);
        QTest::newRow("not trusted") << QStringList{QStringLiteral("untrusted"), QStringLiteral("click 0 0")} << nothing << true
                                     << QStringLiteral("The X server is blocking input. Check that it offers the XTEST extension.") << qint64(0);
        QTest::newRow("display inactive") << QStringList{QStringLiteral("inactive"), QStringLiteral("click 0 0")} << nothing << true
                                          << QStringLiteral("The selected display is no longer active.") << qint64(0);
        QTest::newRow("invalid message") << QStringList{QStringLiteral("click 0 1.5")} << nothing << true
                                         << QStringLiteral("Invalid input was rejected.") << qint64(0);
        // Pointer events are treated differently from shortcuts: one that cannot be made is left
        // out, and the status still reports the click as posted.
        QTest::newRow("a pointer event that cannot be made is skipped") << QStringList{QStringLiteral("click 0 0")} << everything << true
                                                                        << QStringLiteral("Posted click to the desktop") << qint64(1);
        QTest::newRow("Command shortcut cannot be made") << QStringList{QStringLiteral("shortcut spotlight")} << releaseOnly << true
                                                         << QStringLiteral("The desktop could not create the keyboard shortcut.") << qint64(1);
        QTest::newRow("desktop shortcut cannot be made") << QStringList{QStringLiteral("shortcut previousDesktop")} << releaseOnly << true
                                                         << QStringLiteral("The desktop could not create the desktop shortcut.") << qint64(1);
        QTest::newRow("window overview refused") << QStringList{QStringLiteral("shortcut showWindows")} << nothing << false
                                                 << QStringLiteral("The desktop could not open the window overview.") << qint64(1);
        // The noTerminal step is handled by failures() itself, because it changes the fake
        // workspace and is not a line that run() accepts.
        QTest::newRow("no default terminal") << QStringList{QStringLiteral("noTerminal"), QStringLiteral("shortcut openTerminal")} << nothing << true
                                             << QStringLiteral("The desktop could not find the default terminal app.") << qint64(1);
        QTest::newRow("terminal refused") << QStringList{QStringLiteral("shortcut openTerminal")} << nothing << false
                                          << QStringLiteral("The desktop could not open Terminal.") << qint64(1);
    }

    void failures()
    {
        QFETCH(QStringList, script);
        QFETCH(CannotMake, cannotMake);
        QFETCH(bool, workspaceAccepts);
        QFETCH(QString, status);
        QFETCH(qint64, accepted);

        Fixture f;
        f.poster.cannotMake = cannotMake;
        f.workspace.accepts = workspaceAccepts;
        f.workspace.terminal = QStringLiteral("/System/Applications/Utilities/Terminal.app");
        for (const QString& line : script) {
            // Must be caught before run(), which would treat this single word as an action and
            // read a second word that is not there.
            if (line == u"noTerminal")
                f.workspace.terminal.reset();
            else
                run(f, line);
        }
        QCOMPARE(f.input.status(), status);
        QCOMPARE(f.input.commandsAccepted(), accepted);
        // Holds for each row, including the click that reports success, since there the poster
        // could make none of its events.
        QVERIFY(f.poster.posted.empty());
    }

    void startsViewOnly()
    {
        // The fixture has already selected a display and enabled control, so this also shows that
        // neither step replaces the initial status text.
        Fixture f;
        QCOMPARE(f.input.status(), QStringLiteral("View only: remote input is disabled on this computer."));
    }

    void statusNotifiesOnlyOnChange()
    {
        Fixture f;
        int changes = 0;
        // Connected after the fixture is set up, so only changes caused by the messages below are
        // counted.
        connect(&f.input, &RemoteInput::statusChanged, this, [&changes] { ++changes; });
        // The first move replaces the initial status. The second goes to another point but gives
        // the same text, so no second signal is due.
        f.input.apply(at(QStringLiteral("move"), 0, 0));
        f.input.apply(at(QStringLiteral("move"), 1, 1));
        QCOMPARE(changes, 1);
    }

    void releaseTimerIsPostponedByDragMoveAndFiresOnce()
    {
        Fixture f;
        f.input.apply(at(QStringLiteral("dragStart"), 0.5, 0.5));
        // qWait keeps the event loop running, which the release timer needs in order to fire. A
        // plain sleep would hold it back and prove nothing.
        QTest::qWait(1500);
        f.input.apply(at(QStringLiteral("dragMove"), 0.1, 0.2));
        // Past the first deadline, well before the postponed one.
        QTest::qWait(1000);
        // 2500 ms after the dragStart but only 1000 ms after the dragMove: a release here would
        // mean that the move had not restarted the timer.
        QCOMPARE(f.count(Type::leftMouseUp), 0);
        // Polls for up to 10 seconds, so a slow machine delays the test instead of failing it. The
        // release then uses the position of the dragMove, (10, 20).
        QTRY_COMPARE_WITH_TIMEOUT(f.count(Type::leftMouseUp), 1, 10000);
        QCOMPARE(f.events().last(), QStringLiteral("leftMouseUp (10, 20) click 1 flags 0x0 no source"));
        QVERIFY(!f.input.dragging());
        // Longer than the release delay, so a repeating timer would have posted a second release
        // by the end of the wait.
        QTest::qWait(2500);
        QCOMPARE(f.count(Type::leftMouseUp), 1);
    }

    // A drag held when the input goes (the host quits mid-drag) is lifted
    // where it was, once, and no timer is left behind to post again.
    void endedOrDestroyedDragsLeaveNoTimerBehind()
    {
        // A short delay of 100 ms keeps the final wait brief. This drag ends normally and is
        // checked together with the destroyed one after that wait.
        Fixture ended(100ms);
        ended.input.apply(at(QStringLiteral("dragStart"), 0.5, 0.5));
        ended.input.apply(at(QStringLiteral("dragEnd"), 0.5, 0.5));

        // The poster outlives the input it served: a timer left behind would post to it.
        RecordingEventPoster poster;
        FakeDisplayLayout displays;
        displays.active.insert(kDisplay, QRectF(0, 0, 101, 101));
        FakeAccessibilityTrust trust;
        FakeWorkspaceLauncher workspace;
        // Taken inside the scope below, so that events posted by the destructor can be told apart
        // from those posted before it.
        qsizetype postedWhileAlive = 0;
        {
            // Only this object lives in the inner scope. Its destructor runs at the closing brace,
            // while the poster and the fakes it refers to still exist.
            RemoteInput destroyed(poster, displays, trust, workspace, 100ms, [] { return std::chrono::steady_clock::time_point{}; });
            destroyed.setDisplayID(kDisplay);
            destroyed.setEnabled(true);
            destroyed.apply(at(QStringLiteral("dragStart"), 0.5, 0.5));
            postedWhileAlive = poster.posted.size();
        }

        // Shows that the dragStart really posted something. Without a held button the checks on
        // the destructor's release would have no meaning.
        QVERIFY(postedWhileAlive > 0);
        // Destruction adds exactly one event, the release at the drag's position of (50, 50).
        QCOMPARE(poster.posted.size(), postedWhileAlive + 1);
        QCOMPARE(poster.posted.back().type, Type::leftMouseUp);
        QCOMPARE(poster.posted.back().position, QPointF(50, 50));

        // Four times the release delay, so a timer that survived either drag would have fired
        // before the two counts are checked again.
        QTest::qWait(400);
        QCOMPARE(ended.count(Type::leftMouseUp), 1);
        QCOMPARE(poster.posted.size(), postedWhileAlive + 1);
    }
};

// Runs the tests with a QCoreApplication, which supplies the event loop for the timers without
// needing a graphical session. The moc include after it is required because the Q_OBJECT class is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(RemoteInputTest)
#include "tst_RemoteInput.moc"
