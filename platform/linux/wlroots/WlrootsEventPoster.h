#pragma once

#include "platform/EventPoster.h"
#include "platform/linux/InputSteps.h"

#include <QRect>

#include <memory>

class VirtualKeymap;
class WaylandClient;
class WlrootsConnection;
struct wl_seat;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

// Posts the host's events on a wlroots compositor through one virtual
// pointer and one virtual keyboard (see InputSteps for what each event
// becomes). Both are made once and held, since a device the compositor has
// only just announced loses its first events; they are made again on a new
// connection when the compositor has come back.
//
// The pointer moves absolutely over the whole layout of outputs, in points;
// buttons are evdev codes; the wheel moves in discrete steps. The keyboard
// uploads its own keymap (VirtualKeymap: the user's layout, with spare keys
// bound to characters the layout cannot type) and sends the modifier state
// it keeps itself. A text with a character that gets no key is not typed at
// all.
//
// Main thread only. Uses the connection without owning it; it must outlive
// this object.
class WlrootsEventPoster final : public EventPoster {
public:
    static constexpr quint32 kLeftButton = 0x110;  // BTN_LEFT
    static constexpr quint32 kRightButton = 0x111; // BTN_RIGHT

    explicit WlrootsEventPoster(WlrootsConnection& connection);
    ~WlrootsEventPoster() override;

    bool post(const std::vector<InputEvent>& events) override;
    void forgetPartialInput() override { m_wheel.forget(); }
    // Presses and releases one keysym; false when it cannot be posted.
    bool tapKeysym(quint32 keysym);

private:
    WaylandClient* devices();
    void releaseDevices();
    bool uploadKeymap();
    bool keysFor(const std::vector<InputStep>& steps);
    void pressKey(quint32 evdevCode, bool pressed);
    void typeCharacter(quint32 keysym);
    void movePointer(QPoint position, const QRect& layout);

    WlrootsConnection& m_connection;
    std::unique_ptr<VirtualKeymap> m_keymap;
    quint64 m_generation = 0;
    quint64 m_uploadedRevision = 0;
    wl_seat* m_seat = nullptr;
    zwlr_virtual_pointer_manager_v1* m_pointerManager = nullptr;
    zwp_virtual_keyboard_manager_v1* m_keyboardManager = nullptr;
    zwlr_virtual_pointer_v1* m_pointer = nullptr;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    WheelClicks m_wheel;
};
