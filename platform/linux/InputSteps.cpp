/*
 * Turns the host's input events into steps for a Linux desktop and posts such steps to a session
 * that takes keysyms. inputStepsFor first tries the whole sequence as a system shortcut, then
 * translates event by event, and gives nothing if a single event has no equivalent.
 * postKeysymSteps checks the text of all steps before it posts the first one, and turns scrolled
 * pixels into wheel clicks through a WheelClicks that the caller owns, since it carries a
 * remainder between calls.
 */
#include "platform/linux/InputSteps.h"

#include <QList>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace {

using Type = InputEvent::Type;
using Kind = InputStep::Kind;

// Keysyms from X11/keysymdef.h.
constexpr quint32 kReturn = 0xff0d;
constexpr quint32 kTab = 0xff09;
constexpr quint32 kSpace = 0x0020;
constexpr quint32 kBackSpace = 0xff08;
constexpr quint32 kEscape = 0xff1b;
constexpr quint32 kLeft = 0xff51;
constexpr quint32 kUp = 0xff52;
constexpr quint32 kRight = 0xff53;
constexpr quint32 kDown = 0xff54;
constexpr quint32 kF2 = 0xffbf;
constexpr quint32 kUnicodeKeysyms = 0x01000000;
constexpr quint32 kControlL = 0xffe3;
constexpr quint32 kAltL = 0xffe9;

// The host's virtual key codes and the keys they stand for. "delete" erases
// backwards, which is BackSpace on a PC keyboard.
constexpr std::array kKeysyms{
    std::pair{quint16(0), quint32('a')}, std::pair{quint16(6), quint32('z')}, std::pair{quint16(8), quint32('c')},
    std::pair{quint16(9), quint32('v')}, std::pair{quint16(36), kReturn},     std::pair{quint16(48), kTab},
    std::pair{quint16(49), kSpace},      std::pair{quint16(51), kBackSpace},  std::pair{quint16(53), kEscape},
    std::pair{quint16(123), kLeft},      std::pair{quint16(124), kRight},     std::pair{quint16(125), kDown},
    std::pair{quint16(126), kUp},
};

constexpr quint16 kCommandKeyCode = 55;
constexpr quint16 kControlKeyCode = 59;
// The Command and Control modifier flags; both mean Control on a PC desktop.
constexpr quint64 kControlFlags = 0x100000 | 0x40000;

// System shortcuts (modifier key, key) and the chord that does the same on
// common Linux desktops (GNOME, KDE Plasma, Xfce, Cinnamon).
struct DesktopChord {
    quint16 modifierKeyCode;
    quint16 keyCode;
    // Pressed in this order and released in reverse; a 0 ends a chord shorter than three keys.
    std::array<quint32, 3> keysyms;
};
constexpr std::array kDesktopChords{
    // Search and launch: the run dialog (KRunner on Plasma).
    DesktopChord{kCommandKeyCode, 49, {kAltL, kF2, 0}},
    // Switch application.
    DesktopChord{kCommandKeyCode, 48, {kAltL, kTab, 0}},
    // Previous and next workspace.
    DesktopChord{kControlKeyCode, 123, {kControlL, kAltL, kLeft}},
    DesktopChord{kControlKeyCode, 124, {kControlL, kAltL, kRight}},
};

InputStep key(Kind kind, quint32 keysym)
{
    InputStep step;
    step.kind = kind;
    step.keysym = keysym;
    return step;
}

InputStep motion(QPoint position)
{
    InputStep step;
    step.kind = Kind::movePointer;
    step.position = position;
    return step;
}

InputStep button(bool press, quint8 number)
{
    InputStep step;
    step.kind = press ? Kind::pressButton : Kind::releaseButton;
    step.button = number;
    return step;
}

// Clamps before rounding, so that a far-off position cannot overflow the integer conversion:
// 40000.6 becomes 32767.
QPoint wholePixels(QPointF position)
{
    constexpr double low = std::numeric_limits<qint16>::min();
    constexpr double high = std::numeric_limits<qint16>::max();
    return {qRound(std::clamp(position.x(), low, high)), qRound(std::clamp(position.y(), low, high))};
}

std::optional<std::vector<InputStep>> desktopShortcut(const std::vector<InputEvent>& events)
{
    // Only the exact sequence of modifier down, key down, key up, modifier up counts, with the
    // same key and the same modifier at both ends. Flags that are set in the first event and zero
    // in the last tell the press from the release.
    if (events.size() != 4 || events[0].type != Type::flagsChanged || events[1].type != Type::keyDown
        || events[2].type != Type::keyUp || events[3].type != Type::flagsChanged || events[0].flags == 0
        || events[3].flags != 0 || events[1].keyCode != events[2].keyCode
        || events[0].keyCode != events[3].keyCode)
        return std::nullopt;
    for (const DesktopChord& chord : kDesktopChords) {
        if (chord.modifierKeyCode != events[0].keyCode || chord.keyCode != events[1].keyCode)
            continue;
        std::vector<InputStep> steps;
        // Without a 0 in the array this is its end, and all three keysyms are used.
        const auto end = std::find(chord.keysyms.begin(), chord.keysyms.end(), 0u);
        for (auto keysym = chord.keysyms.begin(); keysym != end; ++keysym)
            steps.push_back(key(Kind::pressKey, *keysym));
        // The reversed walk starts at the last key pressed: {Alt, F2, 0} gives press Alt, press
        // F2, release F2, release Alt.
        for (auto keysym = std::make_reverse_iterator(end); keysym != chord.keysyms.rend(); ++keysym)
            steps.push_back(key(Kind::releaseKey, *keysym));
        return steps;
    }
    return std::nullopt;
}

// Appends the steps for one event. False means that the event has no equivalent; steps from
// earlier events are then still in the vector, and inputStepsFor discards them all.
bool appendSteps(const InputEvent& event, std::vector<InputStep>& steps)
{
    const QPoint position = wholePixels(event.position);
    switch (event.type) {
    case Type::mouseMoved:
    case Type::leftMouseDragged:
        steps.push_back(motion(position));
        return true;
    case Type::leftMouseDown:
    case Type::leftMouseUp:
    case Type::rightMouseDown:
    case Type::rightMouseUp: {
        const bool left = event.type == Type::leftMouseDown || event.type == Type::leftMouseUp;
        const bool down = event.type == Type::leftMouseDown || event.type == Type::rightMouseDown;
        // The pointer moves first, so that the button acts at the event's position even when no
        // motion event came before it.
        steps.push_back(motion(position));
        steps.push_back(button(down, left ? 1 : 3));
        return true;
    }
    case Type::scrollWheel:
        steps.emplace_back();
        steps.back().kind = Kind::scroll;
        steps.back().scrollPixels = event.scrollDelta;
        return true;
    case Type::keyDown:
    case Type::keyUp: {
        const bool down = event.type == Type::keyDown;
        // Characters take precedence over the key code. The text is typed whole on key down, so
        // key up adds no step but still counts as handled.
        if (!event.characters.isEmpty()) {
            if (down) {
                steps.emplace_back();
                steps.back().kind = Kind::typeText;
                steps.back().text = event.characters;
            }
            return true;
        }
        const std::optional<quint32> keysym = keysymForKeyCode(event.keyCode);
        if (!keysym)
            return false;
        // Control is pressed and released around each event by itself, so it is never left held
        // between the key down and the key up: Command+C becomes Control down, c down, Control up,
        // then Control down, c up, Control up.
        const bool control = (event.flags & kControlFlags) != 0;
        if (control)
            steps.push_back(key(Kind::pressKey, kControlL));
        steps.push_back(key(down ? Kind::pressKey : Kind::releaseKey, *keysym));
        if (control)
            steps.push_back(key(Kind::releaseKey, kControlL));
        return true;
    }
    case Type::flagsChanged:
        // A modifier alone means something only within a recognised shortcut.
        return false;
    }
    return false;
}

} // namespace

std::optional<quint32> keysymForKeyCode(quint16 keyCode)
{
    for (const auto& [code, keysym] : kKeysyms) {
        if (code == keyCode)
            return keysym;
    }
    return std::nullopt;
}

std::optional<std::vector<InputStep>> inputStepsFor(const std::vector<InputEvent>& events)
{
    // The shortcut must be tried first, because appendSteps refuses flagsChanged. A modifier
    // sequence that is not in kDesktopChords therefore makes the whole translation fail.
    if (auto shortcut = desktopShortcut(events))
        return shortcut;
    std::vector<InputStep> steps;
    for (const InputEvent& event : events) {
        if (!appendSteps(event, steps))
            return std::nullopt;
    }
    return steps;
}

std::optional<quint32> keysymForCharacter(char32_t character)
{
    if (character == u'\n' || character == u'\r')
        return kReturn;
    if (character == u'\t')
        return kTab;
    // The remaining control characters, C0, DEL and C1, have no keysym here, which makes
    // postKeysymSteps refuse the text.
    if (character < 0x20 || (character >= 0x7f && character < 0xa0))
        return std::nullopt;
    // Latin-1 characters have keysyms equal to their code points.
    if (character <= 0xff)
        return character;
    // Other characters use X11's Unicode range: U+20AC becomes 0x010020ac.
    return kUnicodeKeysyms | character;
}

qint32 WheelClicks::add(qint32 pixels)
{
    // A change of direction drops the unfinished part of a click, so that scrolling back does not
    // first have to make up for it.
    if ((pixels > 0 && m_remainder < 0) || (pixels < 0 && m_remainder > 0))
        m_remainder = 0;
    m_remainder += pixels;
    // Division truncates towards zero, so both directions behave alike. Were a click 10 pixels, 25
    // would give 2 clicks and keep 5, and -25 would give -2 and keep -5.
    const qint32 clicks = m_remainder / kPixelsPerClick;
    m_remainder -= clicks * kPixelsPerClick;
    return clicks;
}

bool postKeysymSteps(const std::vector<InputStep>& steps, const KeysymSession& session, WheelClicks& wheel)
{
    using Kind = InputStep::Kind;
    // Every character must have a keysym before anything is posted.
    for (const InputStep& step : steps) {
        if (step.kind != Kind::typeText)
            continue;
        // UCS-4 joins surrogate pairs, so a character beyond the basic plane is checked as one
        // code point.
        const QList<uint> characters = step.text.toUcs4();
        if (!std::all_of(characters.begin(), characters.end(),
                         [](uint character) { return keysymForCharacter(character).has_value(); }))
            return false;
    }
    for (const InputStep& step : steps) {
        switch (step.kind) {
        case Kind::pressKey:
        case Kind::releaseKey:
            session.pressKeysym(step.keysym, step.kind == Kind::pressKey);
            break;
        case Kind::movePointer:
            session.movePointer(step.position);
            break;
        case Kind::pressButton:
        case Kind::releaseButton:
            session.pressButton(step.button, step.kind == Kind::pressButton);
            break;
        case Kind::scroll:
            // Too few pixels for a click send nothing, but wheel keeps them for the next scroll.
            if (const qint32 clicks = wheel.add(step.scrollPixels); clicks != 0)
                session.scroll(clicks);
            break;
        case Kind::typeText:
            for (const uint character : step.text.toUcs4()) {
                // Dereferenced without a check, because the first pass has found a keysym for
                // every character.
                const quint32 keysym = *keysymForCharacter(character);
                session.pressKeysym(keysym, true);
                session.pressKeysym(keysym, false);
            }
            break;
        }
    }
    return true;
}
