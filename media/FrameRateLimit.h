#pragma once

#include <QtGlobal>

#include <optional>

// Lets frames through at no more than a given rate, judged by their
// timestamps: a credit of time grows with the distance between frames (up to
// a small burst) and each frame let through spends one frame interval. A
// steady capture at the rate passes whole even with jitter; a faster one
// loses frames evenly instead of queueing them before the encoder.
//
// Plain value; one per stream, used on one thread.
class FrameRateLimit {
public:
    FrameRateLimit(int framesPerSecond, int burstFrames);

    // Whether the frame taken at this time (nanoseconds, not decreasing) may pass.
    bool admit(qint64 timestamp);

private:
    qint64 m_interval;
    qint64 m_maximumCredit;
    qint64 m_credit;
    std::optional<qint64> m_previous;
};
