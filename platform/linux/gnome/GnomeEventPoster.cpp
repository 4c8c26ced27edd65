/*
 * Turns a batch of host events into input steps and sends them to the session of one running
 * capture. post() first settles what can refuse the batch: the conversion, the target session and
 * a keysym for each typed character. Only then does it send, so a false return means nothing was
 * posted. Registry entries may hold sessions that are gone or not running, and sessionFor() skips
 * those.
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
    const GnomeCaptureStream::Active* latest = nullptr;
    for (const GnomeCaptureStream::Active& active : *m_registry) {
        if (active.session && active.session->isRunning())
            latest = &active;
    }
    const auto pointer = std::find_if(steps.begin(), steps.end(),
                                      [](const InputStep& step) { return step.kind == Kind::movePointer; });
    if (pointer == steps.end())
        return latest;
    // A point on an edge two monitors share can lie in both rectangles, and the earlier entry
    // wins. A point on no recorded monitor goes to the latest capture, where post() clamps it to
    // the picture's edge.
    for (const GnomeCaptureStream::Active& active : *m_registry) {
        if (active.session && active.session->isRunning()
            && active.monitor.layout.contains(QPointF(pointer->position)))
            return &active;
    }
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
    // Every character must have a keysym before anything is posted.
    for (const InputStep& step : *steps) {
        if (step.kind != Kind::typeText)
            continue;
        // UCS-4, so that a character outside the BMP counts as one and not as two surrogates.
        const QList<uint> characters = step.text.toUcs4();
        if (!std::all_of(characters.begin(), characters.end(),
                         [](uint character) { return keysymForCharacter(character).has_value(); }))
            return false;
    }
    MutterRemoteSession& session = *target->session;
    const MutterMonitor& monitor = target->monitor;
    // A picture 3840 pixels wide laid out over 1920 points gives 2. One ratio serves both axes,
    // since the layout is the pixel size divided by a single number.
    const double pixelsPerPoint = monitor.pixels.width() / monitor.layout.width();
    for (const InputStep& step : *steps) {
        switch (step.kind) {
        case Kind::pressKey:
        case Kind::releaseKey:
            session.pressKeysym(step.keysym, step.kind == Kind::pressKey);
            break;
        case Kind::movePointer: {
            // With that monitor at (1920, 0), the desktop position (2000, 100) becomes (160, 200)
            // in the stream. The clamp holds x to 3839 at most, the last column.
            const QPointF inStream = (QPointF(step.position) - monitor.layout.topLeft()) * pixelsPerPoint;
            session.movePointer(std::clamp(inStream.x(), 0.0, double(monitor.pixels.width() - 1)),
                                std::clamp(inStream.y(), 0.0, double(monitor.pixels.height() - 1)));
            break;
        }
        case Kind::pressButton:
        case Kind::releaseButton:
            session.pressButton(step.button == 3 ? kRightButton : kLeftButton, step.kind == Kind::pressButton);
            break;
        case Kind::scroll:
            // A positive delta scrolls up, which is a negative step on the axis.
            if (const qint32 clicks = m_wheel.add(step.scrollPixels); clicks != 0)
                session.scrollSteps(kVerticalAxis, -clicks);
            break;
        case Kind::typeText:
            for (const uint character : step.text.toUcs4()) {
                // Has a value here, because the check above refuses a batch with a character that
                // has none.
                const quint32 keysym = *keysymForCharacter(character);
                session.pressKeysym(keysym, true);
                session.pressKeysym(keysym, false);
            }
            break;
        }
    }
    return true;
}

bool GnomeEventPoster::tapKeysym(quint32 keysym)
{
    // An empty batch has no pointer position, so this picks the latest running capture.
    const GnomeCaptureStream::Active* target = sessionFor({});
    if (!target)
        return false;
    target->session->pressKeysym(keysym, true);
    target->session->pressKeysym(keysym, false);
    return true;
}
