/*
 * Turns a batch of input events into steps and plays them into the mutter session of one running
 * capture. The whole batch goes to a single session, chosen by its first pointer position, and
 * positions are converted from the desktop layout to that monitor's pixels. With no running
 * capture there is nowhere to send input, and posting fails.
 */
#include "platform/linux/gnome/GnomeEventPoster.h"

#include "platform/linux/gnome/MutterRemoteSession.h"

#include <algorithm>

using Kind = InputStep::Kind;

GnomeEventPoster::GnomeEventPoster(GnomeCaptureStream::Registry registry)
    : m_registry(std::move(registry))
{
}

// The capture whose monitor holds the batch's first pointer position, or the
// latest one started when the batch has none.
const GnomeCaptureStream::Active* GnomeEventPoster::sessionFor(const std::vector<InputStep>& steps) const
{
    // The registry is in starting order, so the last running entry is the latest. The returned
    // pointer points into the vector and holds only until the registry changes.
    const GnomeCaptureStream::Active* latest = nullptr;
    for (const GnomeCaptureStream::Active& active : *m_registry) {
        if (active.session && active.session->isRunning())
            latest = &active;
    }
    const auto pointer = std::find_if(steps.begin(), steps.end(),
                                      [](const InputStep& step) { return step.kind == Kind::movePointer; });
    if (pointer == steps.end())
        return latest;
    for (const GnomeCaptureStream::Active& active : *m_registry) {
        if (active.session && active.session->isRunning()
            && active.monitor.layout.contains(QPointF(pointer->position)))
            return &active;
    }
    // A position on none of the captured monitors still goes to the latest capture, where post
    // clamps it to the edge.
    return latest;
}

bool GnomeEventPoster::post(const std::vector<InputEvent>& events)
{
    const std::optional<std::vector<InputStep>> steps = inputStepsFor(events);
    if (!steps)
        return false;
    const GnomeCaptureStream::Active* target = sessionFor(*steps);
    if (!target)
        return false;
    MutterRemoteSession& session = *target->session;
    const MutterMonitor& monitor = target->monitor;
    // For a monitor 3840 pixels wide with layout origin (1920, 0) and width 1920 the factor is 2,
    // so the position (2020, 50) becomes (200, 100) in the stream.
    const double pixelsPerPoint = monitor.pixels.width() / monitor.layout.width();
    return postKeysymSteps(
        *steps,
        {[&](QPoint position) {
             const QPointF inStream = (QPointF(position) - monitor.layout.topLeft()) * pixelsPerPoint;
             // The layout's far edge counts as inside, so an offset of 1920 there would give 3840;
             // the clamp makes it 3839, the last pixel.
             session.movePointer(std::clamp(inStream.x(), 0.0, double(monitor.pixels.width() - 1)),
                                 std::clamp(inStream.y(), 0.0, double(monitor.pixels.height() - 1)));
         },
         [&](quint8 button, bool pressed) { session.pressButton(button == 3 ? kRightButton : kLeftButton, pressed); },
         // A click up is a negative step on the axis.
         [&](qint32 clicks) { session.scrollSteps(kVerticalAxis, -clicks); },
         [&](quint32 keysym, bool pressed) { session.pressKeysym(keysym, pressed); }},
        m_wheel);
}

bool GnomeEventPoster::tapKeysym(quint32 keysym)
{
    // An empty batch has no pointer position, so the tap goes to the latest running capture.
    const GnomeCaptureStream::Active* target = sessionFor({});
    if (!target)
        return false;
    target->session->pressKeysym(keysym, true);
    target->session->pressKeysym(keysym, false);
    return true;
}
