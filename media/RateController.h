#pragma once

#include "media/ProbeCluster.h"

#include <QtGlobal>

#include <deque>
#include <optional>
#include <utility>

// Sets the video's target bitrate from what the receiver reports, so the
// stream fits the path instead of filling the queue in front of the slowest
// link until packets drop and the picture freezes.
//
// It goes down fast when the receiver loses more than a tenth of the
// packets or a queue grows (the round trip well above the path's own, or the
// packets' delay growing over the last few hundred milliseconds), by at most
// half at a time; it holds while a little is lost or a queue stands or
// builds slowly; it goes up while the path is clean: by a quarter a second
// until the path first congests, then carefully, by a share per second far
// below the rate that last congested it and by a fixed step near it, and
// never far above what is actually sent, so a still screen does not earn a
// rate that the next busy one would flood the path with.
//
// Right after the start it probes instead: a few short clusters sent at
// rising rates find what the path carries in about a second, where growing
// by a quarter a second would take ten.
//
// Plain value; one per stream, used on one thread.
class RateController {
public:
    // Nearly any home or mobile link carries the start, so the first
    // reports see the path's own round trip; the floor still shows a
    // readable desktop; the ceiling is the encoder's own.
    static constexpr qint64 kStartBitsPerSecond = 2'500'000;
    static constexpr qint64 kMinimumBitsPerSecond = 500'000;
    static constexpr qint64 kMaximumBitsPerSecond = 40'000'000;

    // One report of the receiver: a receiver report (loss and round trip) or
    // transport-wide feedback (loss, and what arrived of what was sent).
    struct Feedback {
        // Monotonic milliseconds when the report arrived; reports that are
        // not newer than the last one are ignored.
        qint64 at = 0;
        // Share of the packets lost over the report's span, 0 to 1; absent
        // when the report is about another stream (retransmissions) and
        // says only the round trip.
        std::optional<double> lossFraction;
        std::optional<qint64> roundTripMilliseconds;
        // What was sent over the report's span.
        qint64 sentBitsPerSecond = 0;
        // Transport-wide feedback only: what arrived of it, and how much
        // longer the last packet of the span took to arrive than the first
        // (the queue's growth, negative while it drains).
        std::optional<qint64> receivedBitsPerSecond;
        std::optional<qint64> delayGrowthMicroseconds;
    };

    qint64 target() const { return m_target; }
    // The last report found the encoder using about all of a target below
    // the ceiling: the path, not the picture, limits the quality.
    bool limiting() const;
    // True when the target changed.
    bool update(const Feedback& feedback);

    // Starts probing once, when the start's pictures arrived whole and the
    // path has not congested yet.
    void startProbing();
    // The rate the next probe is sent at, while probing.
    std::optional<qint64> probeRate() const { return m_probeRate; }
    // What the probe sent at probeRate() found; true when the target changed.
    bool takeProbe(qint64 at, const ProbeCluster::Outcome& outcome);
    // A probe that got no answer ends the probing.
    void stopProbing() { m_probeRate.reset(); }

private:
    // How much the packets' delay grew over the last reports.
    qint64 delayTrend() const;
    bool queueGrowing(const Feedback& feedback) const;
    bool queueStanding(const Feedback& feedback) const;
    void decrease(const Feedback& feedback, bool queueing);
    void increase(const Feedback& feedback, qint64 span);

    qint64 m_target = kStartBitsPerSecond;
    std::optional<qint64> m_previousAt;
    std::optional<qint64> m_lastDecreaseAt;
    // The target when the path last congested: near it the increase is slow.
    std::optional<qint64> m_congestedTarget;
    std::optional<qint64> m_baseRoundTrip;
    // The round trip a queue-driven decrease saw, until it is back near the base.
    std::optional<qint64> m_roundTripAtDecrease;
    // Transport-wide feedback: when each recent report came and how much the
    // packets' delay grew over it.
    std::deque<std::pair<qint64, qint64>> m_recentGrowth;
    qint64 m_lastSent = 0;
    bool m_probed = false;
    int m_probes = 0;
    std::optional<qint64> m_probeRate;
};
