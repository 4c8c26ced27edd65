/*
 * Turns input events into steps and sends them through the portal session of a running capture.
 * sessionFor picks one session for the whole batch, and post then translates desktop positions and
 * wheel clicks into what that session expects.
 */
#include "platform/linux/portal/PortalEventPoster.h"

#include <algorithm>

using Kind = InputStep::Kind;

PortalEventPoster::PortalEventPoster(PortalCaptureStream::Registry registry, Wheel wheel)
    : m_registry(std::move(registry))
    , m_wheelKind(wheel)
{
}

// The capture whose screen holds the batch's first pointer position, or the
// latest one started when the batch has none.
const PortalCaptureStream::Active* PortalEventPoster::sessionFor(const std::vector<InputStep>& steps) const
{
    const auto usable = [](const PortalCaptureStream::Active& active) {
        // A capture may run without input having been granted, so running alone is not enough.
        return active.session && active.session->isRunning() && active.session->inputGranted();
    };
    const PortalCaptureStream::Active* latest = nullptr;
    for (const PortalCaptureStream::Active& active : *m_registry) {
        if (usable(active))
            latest = &active;
    }
    const auto pointer = std::find_if(steps.begin(), steps.end(),
                                      [](const InputStep& step) { return step.kind == Kind::movePointer; });
    if (pointer == steps.end())
        return latest;
    for (const PortalCaptureStream::Active& active : *m_registry) {
        if (usable(active) && QRectF(active.stream.geometry).contains(QPointF(pointer->position)))
            return &active;
    }
    // A position outside the usable screens still goes to the latest capture, where post clamps it
    // to the edge.
    return latest;
}

bool PortalEventPoster::post(const std::vector<InputEvent>& events)
{
    const std::optional<std::vector<InputStep>> steps = inputStepsFor(events);
    // Nothing has been sent at this point, so a batch that cannot be converted is refused whole.
    if (!steps)
        return false;
    const PortalCaptureStream::Active* target = sessionFor(*steps);
    if (!target)
        return false;
    PortalSession& session = *target->session;
    const PortalStream& stream = target->stream;
    const QRect screen = stream.geometry;
    return postKeysymSteps(
        *steps,
        {[&](QPoint position) {
             // The session wants positions relative to the stream. On a 1920x1080 screen at (1920,
             // 0), desktop point (2000, 50) becomes (80, 50), and x is held between 0 and 1919.
             const QPointF inStream = QPointF(position) - screen.topLeft();
             session.movePointer(stream.node, std::clamp(inStream.x(), 0.0, double(screen.width() - 1)),
                                 std::clamp(inStream.y(), 0.0, double(screen.height() - 1)));
         },
         [&](quint8 button, bool pressed) { session.pressButton(button == 3 ? kRightButton : kLeftButton, pressed); },
         // A click up is a negative step on the axis; KDE's portal takes the
         // distance the other way round, as Qt's wheel counts it.
         [&](qint32 clicks) {
             // Two clicks up become -2 discrete steps, or a distance of 2 * kNotchDistance with
             // its sign kept.
             if (m_wheelKind == Wheel::discreteSteps)
                 session.scrollSteps(kVerticalAxis, -clicks);
             else
                 session.scrollPixels(0, clicks * kNotchDistance);
         },
         [&](quint32 keysym, bool pressed) { session.pressKeysym(keysym, pressed); }},
        m_wheel);
}

bool PortalEventPoster::tapKeysym(quint32 keysym)
{
    // An empty batch has no pointer position, so this selects the latest usable capture; without
    // one, the tap fails.
    const PortalCaptureStream::Active* target = sessionFor({});
    if (!target)
        return false;
    target->session->pressKeysym(keysym, true);
    target->session->pressKeysym(keysym, false);
    return true;
}
