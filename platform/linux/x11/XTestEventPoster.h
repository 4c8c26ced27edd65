#pragma once

#include "platform/EventPoster.h"
#include "platform/linux/InputSteps.h"

#include <QHash>
#include <QList>
#include <QTimer>

#include <xcb/xcb.h>

#include <chrono>

class XTestConnection;

// Posts the host's events on an X server through XTest (see InputSteps for
// what each event becomes). Characters are typed by binding each one's keysym
// to a keycode the keyboard mapping leaves empty; the bindings are kept a
// little while, so that clients that re-read the mapping after the key event
// still find the character, and then emptied again. A text that needs more
// empty keycodes than the keyboard has is not typed at all.
//
// Main thread only. Uses the connection without owning it; it must outlive the poster.
class XTestEventPoster final : public EventPoster {
public:
    static constexpr std::chrono::milliseconds kBindingHoldTime{1000};

    explicit XTestEventPoster(XTestConnection& connection, std::chrono::milliseconds bindingHoldTime = kBindingHoldTime);
    ~XTestEventPoster() override;

    bool post(const std::vector<InputEvent>& events) override;
    void forgetPartialInput() override { m_wheel.forget(); }

private:
    bool resolveKeys(const std::vector<InputStep>& steps, QHash<quint32, xcb_keycode_t>& keycodes) const;
    void carryOut(const InputStep& step, const QHash<quint32, xcb_keycode_t>& keycodes);
    void scroll(qint32 pixels);
    bool makeRoomToType(const std::vector<InputStep>& steps);
    void type(const QString& text);
    std::optional<xcb_keycode_t> bind(xcb_keysym_t keysym);
    // Keycodes the keyboard mapping leaves without any keysym, lowest first;
    // perKeycode receives the mapping's keysyms per keycode.
    QList<xcb_keycode_t> emptyKeycodes(int* perKeycode = nullptr);
    void emptyBindings();

    XTestConnection& m_connection;
    // Keysyms bound to otherwise empty keycodes, until the hold timer empties them.
    QHash<xcb_keysym_t, xcb_keycode_t> m_bindings;
    // The connection the bindings were made on.
    int m_bindingsConnection = 0;
    QTimer m_bindingHold;
    WheelClicks m_wheel;
};
