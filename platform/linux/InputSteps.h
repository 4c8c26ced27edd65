#pragma once

#include "platform/EventPoster.h"

#include <QPoint>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// What the host's events become on a Linux desktop, as plain steps that each
// backend's poster carries out. Pure rules, no connection:
// - pointer events move the pointer to their position (rounded to whole
//   pixels) and press or release button 1 (left) or 3 (right);
// - a scroll-wheel event scrolls by its pixel delta;
// - a key event with characters types them on its key-down (the key-up has
//   nothing left to do);
// - other key events press or release the key's keysym, with Control held
//   around it for the Command or Control flag;
// - the four-event system shortcuts (a modifier key, a key down and up, the
//   modifier released) become the desktop's nearest equivalent chord.
// Anything else has no equivalent, and the whole batch is refused.
struct InputStep {
    enum class Kind { pressKey, releaseKey, movePointer, pressButton, releaseButton, scroll, typeText };

    Kind kind = Kind::movePointer;
    quint32 keysym = 0;
    quint8 button = 0;
    QPoint position;
    qint32 scrollPixels = 0;
    QString text;

    bool operator==(const InputStep&) const = default;
};

std::optional<std::vector<InputStep>> inputStepsFor(const std::vector<InputEvent>& events);

// The keysym of one of the host's virtual key codes, if it is one the host uses.
std::optional<quint32> keysymForKeyCode(quint16 keyCode);

// The keysym that types a character: Latin-1 has its own, a line break is
// Return and a tab Tab, every other character 0x01000000 + its code point.
// Other control characters have none.
std::optional<quint32> keysymForCharacter(char32_t character);

// Scrolled pixels turned into wheel clicks: small deltas add up until they
// are worth a click, and a change of direction starts afresh.
class WheelClicks {
public:
    // One wheel click of a desktop's pointer scrolls about this many pixels.
    static constexpr qint32 kPixelsPerClick = 30;

    // The clicks the pixels are worth now, positive upwards.
    qint32 add(qint32 pixels);
    void forget() { m_remainder = 0; }

private:
    qint32 m_remainder = 0;
};

// A remote-desktop session that takes keysyms (mutter's, the portal's): what
// each of the steps becomes there.
struct KeysymSession {
    // To a position of the global display space.
    std::function<void(QPoint position)> movePointer;
    // Button 1 (left) or 3 (right).
    std::function<void(quint8 button, bool pressed)> pressButton;
    // Whole wheel clicks, positive upwards.
    std::function<void(qint32 clicks)> scroll;
    std::function<void(quint32 keysym, bool pressed)> pressKeysym;
};

// Carries the steps out on the session, in order; posts nothing and returns
// false when a typed character has no keysym.
bool postKeysymSteps(const std::vector<InputStep>& steps, const KeysymSession& session, WheelClicks& wheel);
