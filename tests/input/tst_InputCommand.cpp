/*
 * Checks how a session message is decoded into an input command, or into nothing when the message
 * is not acceptable. The message's text names the action; pointer actions and scrolling take their
 * numbers from x and y, while text, keys and shortcuts take their content from mid. Small builders
 * make the messages and the expected commands, and one data-driven test compares the two. Many
 * rows sit right at a limit, so a changed comparison shows up at once.
 */
#include "input/InputCommand.h"

#include <QTest>

#include <functional>
#include <limits>

Q_DECLARE_METATYPE(SessionMessage)
Q_DECLARE_METATYPE(std::optional<InputCommand>)

namespace {

using Kind = InputCommand::PointerKind;

// The fill function runs last, so a row can override the kind or the action as well as add fields.
SessionMessage input(const char* action, const std::function<void(SessionMessage&)>& fill = {})
{
    SessionMessage m = SessionMessage::ofKind(QStringLiteral("input"));
    m.text = QString::fromLatin1(action);
    if (fill)
        fill(m);
    return m;
}

// The coordinates are optional so that a row can leave one out, which is not the same as sending
// 0.
SessionMessage at(const char* action, std::optional<double> x, std::optional<double> y)
{
    return input(action, [=](SessionMessage& m) {
        m.x = x;
        m.y = y;
    });
}

SessionMessage withMid(const char* action, const QString& mid)
{
    return input(action, [=](SessionMessage& m) { m.mid = mid; });
}

std::optional<InputCommand> pointer(Kind kind, double x, double y)
{
    return InputCommand{InputCommand::Pointer{kind, x, y}};
}

std::optional<InputCommand> scroll(qint32 amount)
{
    return InputCommand{InputCommand::Scroll{amount}};
}

} // namespace

class InputCommandTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decode_data()
    {
        QTest::addColumn<SessionMessage>("message");
        QTest::addColumn<std::optional<InputCommand>>("expected");

        // A typed empty value: a bare std::nullopt has a type of its own and would not match the
        // column.
        const std::optional<InputCommand> none;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double infinity = std::numeric_limits<double>::infinity();

        // Both ends of the range 0 to 1 are valid. Values outside are refused, not clamped, as the
        // next rows show.
        QTest::newRow("click at the right edge, top") << at("click", 1.0, 0.0) << pointer(Kind::click, 1.0, 0.0);
        QTest::newRow("each pointer action") << at("dragMove", 0.5, 0.25) << pointer(Kind::dragMove, 0.5, 0.25);
        QTest::newRow("rightClick") << at("rightClick", 0.1, 0.9) << pointer(Kind::rightClick, 0.1, 0.9);
        QTest::newRow("x just above 1") << at("move", 1.0000001, 0.5) << none;
        QTest::newRow("y below 0") << at("move", 0.5, -0.1) << none;
        QTest::newRow("y missing") << at("dragStart", 0.5, std::nullopt) << none;
        QTest::newRow("x missing") << at("dragEnd", std::nullopt, 0.5) << none;
        // Every ordered comparison with NaN is false, so a check written only as "below 0 or above
        // 1" would let it through.
        QTest::newRow("x NaN") << at("click", nan, 0.5) << none;
        QTest::newRow("y infinite") << at("click", 0.5, infinity) << none;
        QTest::newRow("x -0.0 counts as 0") << at("move", -0.0, 1.0) << pointer(Kind::move, 0.0, 1.0);

        QTest::newRow("scroll 120") << at("scroll", std::nullopt, 120.0) << scroll(120);
        QTest::newRow("scroll -120") << at("scroll", std::nullopt, -120.0) << scroll(-120);
        // The limit applies before the fraction is dropped: 120.5 would truncate to an allowed
        // 120, yet it is refused.
        QTest::newRow("scroll 120.5") << at("scroll", std::nullopt, 120.5) << none;
        QTest::newRow("scroll truncates 3.9") << at("scroll", std::nullopt, 3.9) << scroll(3);
        // Truncation goes towards zero, so -3.9 gives -3; rounding down would give -4.
        QTest::newRow("scroll truncates -3.9") << at("scroll", std::nullopt, -3.9) << scroll(-3);
        // A scroll that truncates to 0 is still a command, not a refusal.
        QTest::newRow("scroll 0.4 is 0") << at("scroll", std::nullopt, 0.4) << scroll(0);
        // An x of 7 would be refused for a pointer action, but scrolling does not look at it.
        QTest::newRow("scroll ignores x") << at("scroll", 7.0, 2.0) << scroll(2);
        QTest::newRow("scroll without y") << at("scroll", 0.5, std::nullopt) << none;
        QTest::newRow("scroll NaN") << at("scroll", std::nullopt, nan) << none;

        const QString sixtyFour(64, u'a');
        const QString emoji = QStringLiteral("\U0001F600");
        QTest::newRow("text of 64 units") << withMid("text", sixtyFour) << std::optional(InputCommand{InputCommand::Text{sixtyFour}});
        QTest::newRow("text of 65 units") << withMid("text", sixtyFour + u'a') << none;
        const QString sixtyTwoAndEmoji = QString(62, u'a') + emoji;
        // Length is counted in UTF-16 units and the emoji takes two: 62 + 2 = 64 fits, while 63 +
        // 2 = 65 in the next row does not, though that is only 64 characters.
        QTest::newRow("62 units and an emoji are 64") << withMid("text", sixtyTwoAndEmoji) << std::optional(InputCommand{InputCommand::Text{sixtyTwoAndEmoji}});
        QTest::newRow("63 units and an emoji are 65") << withMid("text", QString(63, u'a') + emoji) << none;
        QTest::newRow("empty text") << withMid("text", QString()) << none;
        QTest::newRow("text without mid") << input("text") << none;

        QTest::newRow("key return") << withMid("key", QStringLiteral("return")) << std::optional(InputCommand{InputCommand::Key{QStringLiteral("return")}});
        QTest::newRow("key names are case-sensitive") << withMid("key", QStringLiteral("Return")) << none;
        QTest::newRow("key name in text, not mid") << input("return") << none;
        QTest::newRow("unknown key") << withMid("key", QStringLiteral("home")) << none;
        QTest::newRow("shortcut openTerminal") << withMid("shortcut", QStringLiteral("openTerminal")) << std::optional(InputCommand{InputCommand::Shortcut{QStringLiteral("openTerminal")}});
        QTest::newRow("shortcut names are case-sensitive") << withMid("shortcut", QStringLiteral("Copy")) << none;
        // Keys and shortcuts have separate lists of names; one is not accepted in place of the
        // other.
        QTest::newRow("key name as a shortcut") << withMid("shortcut", QStringLiteral("return")) << none;
        QTest::newRow("shortcut without mid") << input("shortcut") << none;

        QTest::newRow("action names are case-sensitive") << at("Click", 0.5, 0.5) << none;
        QTest::newRow("unknown action") << withMid("typeText", QStringLiteral("hi")) << none;
        // Here and in the next two rows the coordinates are valid, so the one altered field alone
        // must cause the refusal.
        QTest::newRow("version 2") << input("click", [](SessionMessage& m) { m.x = 0.5; m.y = 0.5; m.version = 2; }) << none;
        QTest::newRow("no text") << input("click", [](SessionMessage& m) { m.text.reset(); m.x = 0.5; m.y = 0.5; }) << none;
        QTest::newRow("another kind") << input("click", [](SessionMessage& m) { m.kind = QStringLiteral("Input"); m.x = 0.5; m.y = 0.5; }) << none;
    }

    void decode()
    {
        QFETCH(SessionMessage, message);
        QFETCH(std::optional<InputCommand>, expected);
        QCOMPARE(InputCommand::decode(message), expected);
    }

};

QTEST_GUILESS_MAIN(InputCommandTest)
#include "tst_InputCommand.moc"
