#pragma once

#include "platform/EventPoster.h"
#include "platform/linux/InputSteps.h"
#include "platform/linux/gnome/GnomeCaptureStream.h"

// Posts the host's events on a GNOME Wayland desktop through the
// remote-desktop session of the running capture (see InputSteps for what
// each event becomes): the pointer moves in the captured stream's pixels,
// buttons are evdev codes, the wheel moves in discrete steps, keys and typed
// characters are keysyms, so no keyboard mapping is touched. A text with a
// character that has no keysym is not typed at all. Without a running
// capture there is no session, and nothing is posted.
//
// Main thread only.
class GnomeEventPoster final : public EventPoster {
public:
    static constexpr qint32 kLeftButton = 0x110;  // BTN_LEFT
    static constexpr qint32 kRightButton = 0x111; // BTN_RIGHT
    static constexpr quint32 kVerticalAxis = 0;

    explicit GnomeEventPoster(GnomeCaptureStream::Registry registry);

    bool post(const std::vector<InputEvent>& events) override;
    void forgetPartialInput() override { m_wheel.forget(); }
    // Presses and releases one keysym; false without a running capture.
    bool tapKeysym(quint32 keysym);

private:
    const GnomeCaptureStream::Active* sessionFor(const std::vector<InputStep>& steps) const;

    GnomeCaptureStream::Registry m_registry;
    WheelClicks m_wheel;
};
