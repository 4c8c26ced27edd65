/*
 * Repeats paced grabs until the thread has to quit, the grabber stops or the wait for a change
 * fails, handing new pictures and idle reports on as they come.
 */
#include "platform/linux/x11/CaptureLoop.h"

#include <utility>

std::optional<QString> CaptureLoop::run(Thread& thread, GrabPace::Clock::duration interval)
{
    using Action = X11ScreenGrabber::Step::Action;
    GrabPace pace(interval, thread.now());
    while (!thread.quitBefore(pace.due())) {
        pace.begin(thread.now());
        X11ScreenGrabber::Step step = thread.grab();
        // Copied first, because deliver() is given the step by move and the action is tested again
        // afterwards.
        const Action action = step.action;
        if (action == Action::stop)
            return step.failure;
        if (action == Action::deliverFrame || action == Action::reportIdle)
            thread.deliver(std::move(step));
        if (action == Action::reportIdle || action == Action::unchanged) {
            if (auto waited = thread.waitForChange(); !waited.ok())
                return waited.error().description();
            pace.changed(thread.now());
        }
    }
    return std::nullopt;
}
