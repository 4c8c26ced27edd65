#pragma once

#include <QPointF>
#include <QString>

#include <vector>

// One pointer or keyboard event as the host describes it, in the system's
// global display space (points, origin at the top-left of the main display,
// y downward). Key codes and flags are the host's own virtual key codes and
// modifier flags; each platform's poster translates them.
struct InputEvent {
    // The numbers are the event types of the host's event vocabulary.
    enum class Type {
        leftMouseDown = 1,
        leftMouseUp = 2,
        rightMouseDown = 3,
        rightMouseUp = 4,
        mouseMoved = 5,
        leftMouseDragged = 6,
        keyDown = 10,
        keyUp = 11,
        flagsChanged = 12,
        scrollWheel = 22,
    };
    // Whose modifier and button state the event is combined with: none, a
    // state private to one message, or the whole system's.
    enum class Source { none, privateState, hidSystemState };

    Type type = Type::mouseMoved;
    Source source = Source::privateState;
    QPointF position;
    quint16 keyCode = 0;
    quint64 flags = 0;
    // Mouse click state: 1 for a single click.
    qint64 clickState = 0;
    // Characters a key event types instead of its key code's own.
    QString characters;
    // Scroll-wheel delta in pixels; positive scrolls up.
    qint32 scrollDelta = 0;

    bool operator==(const InputEvent&) const = default;
};

// Posts events into the local input stream, as if the user made them.
//
// Main thread only; owned by whoever created it.
class EventPoster {
public:
    virtual ~EventPoster() = default;

    // Makes every event first and then posts them in order. When any of them
    // cannot be made on this system, posts none and returns false.
    virtual bool post(const std::vector<InputEvent>& events) = 0;
    // Forgets what a session left half done (scroll amounts not yet worth a
    // wheel click), so that the next session starts afresh.
    virtual void forgetPartialInput() = 0;
};
