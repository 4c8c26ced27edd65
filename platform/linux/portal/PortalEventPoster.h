#pragma once

#include "platform/EventPoster.h"
#include "platform/linux/InputSteps.h"
#include "platform/linux/portal/PortalCaptureStream.h"

// Posts the host's events through the desktop portal's RemoteDesktop session
// of the running capture (see InputSteps for what each event becomes): the
// pointer moves on the captured stream, buttons are evdev codes, keys and
// typed characters are keysyms, so no keyboard mapping is touched. A text
// with a character that has no keysym is not typed at all. Without a running
// capture whose session was granted input, nothing is posted.
//
// The wheel: a portal that takes a discrete step as a notch gets steps; KDE's,
// which takes a step as a distance of 1 (a fifteenth of a notch), gets the
// distance a notch scrolls.
//
// Main thread only.
class PortalEventPoster final : public EventPoster {
public:
    static constexpr qint32 kLeftButton = 0x110;  // BTN_LEFT
    static constexpr qint32 kRightButton = 0x111; // BTN_RIGHT
    static constexpr quint32 kVerticalAxis = 0;
    // What one wheel notch scrolls, in the compositor's axis units.
    static constexpr double kNotchDistance = 15.0;

    enum class Wheel { discreteSteps, distance };

    PortalEventPoster(PortalCaptureStream::Registry registry, Wheel wheel);

    bool post(const std::vector<InputEvent>& events) override;
    void forgetPartialInput() override { m_wheel.forget(); }
    // Presses and releases one keysym; false without a running capture.
    bool tapKeysym(quint32 keysym);

private:
    const PortalCaptureStream::Active* sessionFor(const std::vector<InputStep>& steps) const;

    PortalCaptureStream::Registry m_registry;
    const Wheel m_wheelKind;
    WheelClicks m_wheel;
};
