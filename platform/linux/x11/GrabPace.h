#pragma once

#include <chrono>

// When the capture thread grabs next: at most once an interval, paced from
// the planned times, so that a late grab (or one after a sleep) brings no
// burst of catch-up grabs. A change that ends a still spell is read at once
// and the pace goes on from there: a client drawing steadily is then read
// just after it draws, rather than at a phase of the capture's own, up to an
// interval later.
//
// Plain value; used on the capture thread.
class GrabPace {
public:
    using Clock = std::chrono::steady_clock;

    GrabPace(Clock::duration interval, Clock::time_point start) : m_interval(interval), m_due(start) {}

    // When the next step may begin.
    Clock::time_point due() const { return m_due; }
    // A step begins at `now`: it grabs whatever changed.
    void begin(Clock::time_point now);
    // The screen was still; it changed at `now`. The step that found it still
    // grabbed nothing, and the last grab was at least an interval before it.
    void changed(Clock::time_point now) { m_due = now; }

private:
    Clock::duration m_interval;
    Clock::time_point m_due;
};
