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
    return latest;
}

bool PortalEventPoster::post(const std::vector<InputEvent>& events)
{
    const std::optional<std::vector<InputStep>> steps = inputStepsFor(events);
    if (!steps)
        return false;
    const PortalCaptureStream::Active* target = sessionFor(*steps);
    if (!target)
        return false;
    // Every character must have a keysym before anything is posted.
    for (const InputStep& step : *steps) {
        if (step.kind != Kind::typeText)
            continue;
        const QList<uint> characters = step.text.toUcs4();
        if (!std::all_of(characters.begin(), characters.end(),
                         [](uint character) { return keysymForCharacter(character).has_value(); }))
            return false;
    }
    PortalSession& session = *target->session;
    const QRect screen = target->stream.geometry;
    for (const InputStep& step : *steps) {
        switch (step.kind) {
        case Kind::pressKey:
        case Kind::releaseKey:
            session.pressKeysym(step.keysym, step.kind == Kind::pressKey);
            break;
        case Kind::movePointer: {
            const QPointF inStream = QPointF(step.position) - screen.topLeft();
            session.movePointer(target->stream.node, std::clamp(inStream.x(), 0.0, double(screen.width() - 1)),
                                std::clamp(inStream.y(), 0.0, double(screen.height() - 1)));
            break;
        }
        case Kind::pressButton:
        case Kind::releaseButton:
            session.pressButton(step.button == 3 ? kRightButton : kLeftButton, step.kind == Kind::pressButton);
            break;
        case Kind::scroll:
            // A positive delta scrolls up, which is a negative step on the axis.
            if (const qint32 clicks = m_wheel.add(step.scrollPixels); clicks != 0) {
                // KDE's portal takes the distance the other way round, as Qt's wheel counts it.
                if (m_wheelKind == Wheel::discreteSteps)
                    session.scrollSteps(kVerticalAxis, -clicks);
                else
                    session.scrollPixels(0, clicks * kNotchDistance);
            }
            break;
        case Kind::typeText:
            for (const uint character : step.text.toUcs4()) {
                const quint32 keysym = *keysymForCharacter(character);
                session.pressKeysym(keysym, true);
                session.pressKeysym(keysym, false);
            }
            break;
        }
    }
    return true;
}

bool PortalEventPoster::tapKeysym(quint32 keysym)
{
    const PortalCaptureStream::Active* target = sessionFor({});
    if (!target)
        return false;
    target->session->pressKeysym(keysym, true);
    target->session->pressKeysym(keysym, false);
    return true;
}
