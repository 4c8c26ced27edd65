#pragma once

#include "platform/EventPoster.h"

#include <QPoint>
#include <QString>

#include <optional>
#include <vector>

// What the host's events become on an X server, as plain steps the XTest
// poster carries out. Pure rules, no X connection:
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
struct XTestStep {
    enum class Kind { pressKey, releaseKey, movePointer, pressButton, releaseButton, scroll, typeText };

    Kind kind = Kind::movePointer;
    quint32 keysym = 0;
    quint8 button = 0;
    QPoint position;
    qint32 scrollPixels = 0;
    QString text;

    bool operator==(const XTestStep&) const = default;
};

std::optional<std::vector<XTestStep>> xtestStepsFor(const std::vector<InputEvent>& events);

// The keysym of one of the host's virtual key codes, if it is one the host uses.
std::optional<quint32> keysymForKeyCode(quint16 keyCode);
