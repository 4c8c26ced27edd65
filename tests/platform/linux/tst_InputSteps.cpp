/*
 * Checks how batches of input events are translated into steps for an X desktop. Each table row
 * passes its events to inputStepsFor() as one batch, because a modifier event can affect the keys
 * after it. describe() then turns the steps into short words, which are compared in order with the
 * expected list. A refused batch becomes a single word too, so one table covers both outcomes.
 */
#include "platform/linux/InputSteps.h"

#include <QTest>

Q_DECLARE_METATYPE(std::vector<InputEvent>)

namespace {

using Type = InputEvent::Type;

// With the defaults this gives a bare event. A flagsChanged event left with flags 0 is how the
// rows below let go of a modifier.
InputEvent keyEvent(Type type, quint16 keyCode = 0, quint64 flags = 0)
{
    InputEvent e;
    e.type = type;
    e.keyCode = keyCode;
    e.flags = flags;
    return e;
}

InputEvent at(Type type, QPointF position)
{
    InputEvent e = keyEvent(type);
    e.position = position;
    return e;
}

// One word per step: "+Control_L", "-c", "move 3,4", "+button1", "type é", "scroll -40".
QStringList describe(const std::optional<std::vector<InputStep>>& steps)
{
    // A refusal stays distinct from a batch that is accepted but yields no steps, which gives an
    // empty list.
    if (!steps)
        return {QStringLiteral("refused")};
    QStringList words;
    for (const InputStep& step : *steps) {
        switch (step.kind) {
        // Keysyms are written in hexadecimal without a prefix: Control_L is "+ffe3" and the letter
        // c is "+63".
        case InputStep::Kind::pressKey: words.append(QStringLiteral("+%1").arg(step.keysym, 0, 16)); break;
        case InputStep::Kind::releaseKey: words.append(QStringLiteral("-%1").arg(step.keysym, 0, 16)); break;
        case InputStep::Kind::movePointer: words.append(QStringLiteral("move %1,%2").arg(step.position.x()).arg(step.position.y())); break;
        case InputStep::Kind::pressButton: words.append(QStringLiteral("+button%1").arg(step.button)); break;
        case InputStep::Kind::releaseButton: words.append(QStringLiteral("-button%1").arg(step.button)); break;
        case InputStep::Kind::scroll: words.append(QStringLiteral("scroll %1").arg(step.scrollPixels)); break;
        case InputStep::Kind::typeText: words.append(QStringLiteral("type ") + step.text); break;
        }
    }
    return words;
}

} // namespace

class InputStepsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void translation_data()
    {
        QTest::addColumn<std::vector<InputEvent>>("events");
        QTest::addColumn<QStringList>("expected");

        const quint64 command = 0x100000;
        InputEvent text = keyEvent(Type::keyDown);
        text.characters = QStringLiteral("é!");
        // The key-up carries the same characters as the key-down, so text typed on both would
        // appear twice.
        InputEvent textUp = text;
        textUp.type = Type::keyUp;
        InputEvent wheel = keyEvent(Type::scrollWheel);
        wheel.scrollDelta = -40;

        // Halves round up here, 755.5 to 756 and 3.5 to 4, while 2.49 drops to 2 and -0.4 becomes
        // a plain 0.
        QTest::newRow("pointer positions round to pixels")
            << std::vector{at(Type::mouseMoved, {755.5, -0.4}), at(Type::leftMouseDragged, {2.49, 3.5})}
            << QStringList{QStringLiteral("move 756,0"), QStringLiteral("move 2,4")};
        // A button event brings its own position, so the pointer has to move there before the
        // button changes. In X the left button is 1 and the right one 3.
        QTest::newRow("buttons move first")
            << std::vector{at(Type::rightMouseDown, {1, 2}), at(Type::leftMouseUp, {3, 4})}
            << QStringList{QStringLiteral("move 1,2"), QStringLiteral("+button3"), QStringLiteral("move 3,4"), QStringLiteral("-button1")};
        // X carries pointer coordinates as signed 16-bit numbers, so 1e9 must stop at 32767
        // instead of wrapping round.
        QTest::newRow("positions beyond the X range are clamped")
            << std::vector{at(Type::mouseMoved, {1e9, -1e9})} << QStringList{QStringLiteral("move 32767,-32768")};
        QTest::newRow("text types on key-down only") << std::vector{text, textUp} << QStringList{QStringLiteral("type é!")};
        QTest::newRow("scroll") << std::vector{wheel} << QStringList{QStringLiteral("scroll -40")};
        // No flagsChanged event comes first, only the flag on the key. Control is therefore
        // pressed and released around each half, and is not left held between the two.
        QTest::newRow("Command-C is Control-C")
            << std::vector{keyEvent(Type::keyDown, 8, command), keyEvent(Type::keyUp, 8, command)}
            << QStringList{QStringLiteral("+ffe3"), QStringLiteral("+63"), QStringLiteral("-ffe3"),
                           QStringLiteral("+ffe3"), QStringLiteral("-63"), QStringLiteral("-ffe3")};
        QTest::newRow("delete is BackSpace") << std::vector{keyEvent(Type::keyDown, 51)} << QStringList{QStringLiteral("+ff08")};
        // Here the modifier has its own events, and Alt (ffe9) goes down once and stays down
        // around F2 (ffbf). Command itself never appears as a key.
        QTest::newRow("Command-Space is Alt-F2")
            << std::vector{keyEvent(Type::flagsChanged, 55, command), keyEvent(Type::keyDown, 49, command),
                           keyEvent(Type::keyUp, 49, command), keyEvent(Type::flagsChanged, 55)}
            << QStringList{QStringLiteral("+ffe9"), QStringLiteral("+ffbf"), QStringLiteral("-ffbf"), QStringLiteral("-ffe9")};
        // The arrow events carry more flag bits than the Control event, 0xA40101 against 0x40001,
        // and must still match the shortcut. Keys are released in the reverse order: Left (ff51),
        // Alt, Control.
        QTest::newRow("Control-Left is Control-Alt-Left")
            << std::vector{keyEvent(Type::flagsChanged, 59, 0x40001), keyEvent(Type::keyDown, 123, 0xA40101),
                           keyEvent(Type::keyUp, 123, 0xA40101), keyEvent(Type::flagsChanged, 59)}
            << QStringList{QStringLiteral("+ffe3"), QStringLiteral("+ffe9"), QStringLiteral("+ff51"),
                           QStringLiteral("-ff51"), QStringLiteral("-ffe9"), QStringLiteral("-ffe3")};
        // The valid move before the unknown key is dropped as well: a batch is translated whole or
        // not at all.
        QTest::newRow("an unknown key code refuses the batch")
            << std::vector{at(Type::mouseMoved, {1, 1}), keyEvent(Type::keyDown, 200)} << QStringList{QStringLiteral("refused")};
        QTest::newRow("a modifier outside a known shortcut is refused")
            << std::vector{keyEvent(Type::flagsChanged, 55, command), keyEvent(Type::keyDown, 36, command),
                           keyEvent(Type::keyUp, 36, command), keyEvent(Type::flagsChanged, 55)}
            << QStringList{QStringLiteral("refused")};
    }

    void translation()
    {
        QFETCH(std::vector<InputEvent>, events);
        QFETCH(QStringList, expected);
        QCOMPARE(describe(inputStepsFor(events)), expected);
    }
};

QTEST_GUILESS_MAIN(InputStepsTest)
#include "tst_InputSteps.moc"
