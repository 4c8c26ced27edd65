#pragma once

#include "platform/linux/x11/GrabPace.h"
#include "platform/linux/x11/X11ScreenGrabber.h"

#include <QString>

#include <optional>

// The capture thread's loop: it grabs when the pace says, hands pictures and
// idle reports on, and sleeps through a still screen, after which the pace
// goes on from the change that woke it. What it runs on (clock, waits,
// grabber, the way to the main thread) is behind Thread, so that a test
// drives this same loop against a simulated client and clock.
//
// Runs on the capture thread; holds nothing between runs.
class CaptureLoop {
public:
    // What the loop runs on. Called on the capture thread only.
    class Thread {
    public:
        virtual ~Thread() = default;
        virtual GrabPace::Clock::time_point now() const = 0;
        // Whether the capture has to quit; waits until then at most until `deadline`.
        virtual bool quitBefore(GrabPace::Clock::time_point deadline) = 0;
        // One step of the grabber, a requested frame counted as a change.
        virtual X11ScreenGrabber::Step grab() = 0;
        // Hands a new picture or an idle report to the main thread.
        virtual void deliver(X11ScreenGrabber::Step step) = 0;
        // Sleeps until the picture may have changed, a frame is requested or
        // the capture has to quit; an error when the server went away.
        virtual Result<void> waitForChange() = 0;
    };

    // Steps until the capture has to quit (no failure) or cannot go on (why).
    static std::optional<QString> run(Thread& thread, GrabPace::Clock::duration interval);
};
