#include "media/RateController.h"

#include <algorithm>
#include <cmath>

namespace {

// Loss above this is congestion; below the light share it is noise a clean
// path also shows; in between the target holds.
constexpr double kHeavyLoss = 0.10;
constexpr double kLightLoss = 0.02;
// A round trip this far above the lowest one seen means a queue is building.
constexpr qint64 kQueueingMilliseconds = 40;
// A queue of this much may not grow yet, but leaves no room to grow into.
constexpr qint64 kStandingMilliseconds = 15;
// Transport-wide feedback tells the queue's growth: the packets' delay grown
// by this much over the last 300 ms means a queue is building; by a little,
// that the path has no room to grow into. A queue's absolute size would add
// every report's small error up, and losses leave gaps in it.
constexpr qint64 kTrendMilliseconds = 300;
constexpr qint64 kGrowingTrendMicroseconds = 10'000;
constexpr qint64 kRisingTrendMicroseconds = 3'000;
// Transport-wide feedback is judged only while the encoder sends at least
// half the target: a still screen's few packets over a short span say little.
constexpr double kBusyShare = 0.5;
// After a queue, the target goes a little below what got through, but
// never below half of what it was.
constexpr double kBelowArrival = 0.85;
constexpr double kDeepestDecrease = 0.5;
// A decrease needs about a round trip and the queue's draining to show in
// the reports; until then they still describe the old rate.
constexpr qint64 kDecreaseSpacingMilliseconds = 500;
constexpr qint64 kIncreaseAfterDecreaseMilliseconds = 1'000;
// Before the first congestion: 25 % a second, which reaches 10 Mbit/s from
// the start in about six seconds. After it, far below the congested rate: 8 %
// a second; within 10 % of it: 250 kbit/s a second.
constexpr double kStartupGrowthPerSecond = 1.25;
constexpr double kGrowthPerSecond = 1.08;
constexpr double kNearCongested = 0.9;
constexpr double kStepBitsPerSecond = 250'000;
// Reports further apart than this count as this long: after a gap the path
// may have changed. Receivers report every one to three seconds.
constexpr qint64 kLongestSpanMilliseconds = 3'000;
// Increases stay within this multiple of what the encoder sends.
constexpr double kAboveSent = 1.5;
// Sending above this share of the target uses all of it (the encoder gets
// less than the target: retransmissions and key frames take the rest).
constexpr double kUsingTarget = 0.75;
// Probing starts at three times the start, which nearly any path's queue
// absorbs for a cluster's length, and doubles what arrived while the path
// carries it: the ceiling within five probes. A probe carried the path when
// nothing of it was lost and it arrived at least this share of its rate;
// then the target goes to that share of what arrived.
constexpr double kFirstProbe = 3;
constexpr double kProbeGrowth = 2;
constexpr int kMostProbes = 5;
constexpr double kCarried = 0.9;

} // namespace

bool RateController::limiting() const
{
    return m_target < kMaximumBitsPerSecond && double(m_lastSent) >= kUsingTarget * double(m_target);
}

bool RateController::update(const Feedback& feedback)
{
    if (m_previousAt && feedback.at <= *m_previousAt)
        return false;
    const qint64 span = m_previousAt ? std::min(feedback.at - *m_previousAt, kLongestSpanMilliseconds) : 0;
    m_previousAt = feedback.at;
    m_lastSent = feedback.sentBitsPerSecond;
    if (feedback.roundTripMilliseconds) {
        m_baseRoundTrip = std::min(m_baseRoundTrip.value_or(*feedback.roundTripMilliseconds),
                                   *feedback.roundTripMilliseconds);
        // Back at the path's own round trip: the queue a decrease saw drained.
        if (*feedback.roundTripMilliseconds - *m_baseRoundTrip <= kStandingMilliseconds)
            m_roundTripAtDecrease.reset();
    }
    if (feedback.delayGrowthMicroseconds)
        m_recentGrowth.emplace_back(feedback.at, *feedback.delayGrowthMicroseconds);
    while (!m_recentGrowth.empty() && m_recentGrowth.front().first <= feedback.at - kTrendMilliseconds)
        m_recentGrowth.pop_front();

    const qint64 before = m_target;
    const bool queueing = queueGrowing(feedback);
    const double loss = feedback.lossFraction.value_or(0);
    if (queueing || loss > kHeavyLoss)
        decrease(feedback, queueing);
    else if (feedback.lossFraction && loss < kLightLoss && !queueStanding(feedback))
        increase(feedback, span);
    return m_target != before;
}

qint64 RateController::delayTrend() const
{
    qint64 trend = 0;
    for (const auto& [at, growth] : m_recentGrowth)
        trend += growth;
    return trend;
}

bool RateController::queueGrowing(const Feedback& feedback) const
{
    // A round trip shows the queue as it was up to a report ago: one that
    // shrank since the last decrease is draining already.
    if (feedback.roundTripMilliseconds && *feedback.roundTripMilliseconds - *m_baseRoundTrip > kQueueingMilliseconds
        && *feedback.roundTripMilliseconds + kStandingMilliseconds >= m_roundTripAtDecrease.value_or(0))
        return true;
    return feedback.delayGrowthMicroseconds && double(feedback.sentBitsPerSecond) >= kBusyShare * double(m_target)
        && delayTrend() > kGrowingTrendMicroseconds;
}

bool RateController::queueStanding(const Feedback& feedback) const
{
    if (feedback.roundTripMilliseconds && *feedback.roundTripMilliseconds - *m_baseRoundTrip > kStandingMilliseconds)
        return true;
    return feedback.delayGrowthMicroseconds && delayTrend() > kRisingTrendMicroseconds;
}

void RateController::startProbing()
{
    if (m_probed || m_congestedTarget || m_target >= kMaximumBitsPerSecond)
        return;
    m_probed = true;
    m_probeRate = std::min(qint64(kFirstProbe * double(m_target)), kMaximumBitsPerSecond);
}

bool RateController::takeProbe(qint64 at, const ProbeCluster::Outcome& outcome)
{
    if (!m_probeRate)
        return false;
    const qint64 before = m_target;
    const auto arrived = double(outcome.arrivedBitsPerSecond);
    ++m_probes;
    // A path that loses a little at random still carries the rate.
    if (outcome.lossFraction > kHeavyLoss || arrived < kCarried * double(outcome.sentBitsPerSecond)) {
        // A bottleneck spread the probe out to its own rate: just below it,
        // and near it only carefully from now on.
        m_congestedTarget = outcome.arrivedBitsPerSecond;
        m_target = std::clamp(qint64(kBelowArrival * arrived), kMinimumBitsPerSecond, kMaximumBitsPerSecond);
        if (m_target < before)
            m_lastDecreaseAt = at;
        m_probeRate.reset();
    } else {
        m_target = std::max(m_target, std::clamp(qint64(kCarried * arrived), kMinimumBitsPerSecond, kMaximumBitsPerSecond));
        // The path carries the encoder's ceiling: nothing left to find.
        if (*m_probeRate >= kMaximumBitsPerSecond)
            m_target = kMaximumBitsPerSecond;
        if (*m_probeRate >= kMaximumBitsPerSecond || m_probes >= kMostProbes)
            m_probeRate.reset();
        else
            m_probeRate = std::min(qint64(kProbeGrowth * arrived), kMaximumBitsPerSecond);
    }
    return m_target != before;
}

void RateController::decrease(const Feedback& feedback, bool queueing)
{
    // The path congests: what a probe would find is known.
    m_probeRate.reset();
    if (m_lastDecreaseAt && feedback.at - *m_lastDecreaseAt < kDecreaseSpacingMilliseconds)
        return;
    double next = double(m_target);
    if (const double loss = feedback.lossFraction.value_or(0); loss > kHeavyLoss)
        next = std::min(next, double(m_target) * (1 - loss / 2));
    if (queueing) {
        const qint64 through = feedback.receivedBitsPerSecond.value_or(std::min(m_target, feedback.sentBitsPerSecond));
        // Sending above the target (retransmissions, a burst of key frames)
        // follows the target down: it shrinks by the share what is sent must
        // to fit in what arrives.
        const double aboveTarget = feedback.receivedBitsPerSecond && feedback.sentBitsPerSecond > m_target
            ? double(m_target) / double(feedback.sentBitsPerSecond) : 1.0;
        next = std::min(next, kBelowArrival * double(through) * aboveTarget);
    }
    // One decrease takes at most half: a report over a short span can show
    // far less arriving than the path carries.
    next = std::max(next, kDeepestDecrease * double(m_target));
    m_congestedTarget = m_target;
    m_lastDecreaseAt = feedback.at;
    if (feedback.roundTripMilliseconds)
        m_roundTripAtDecrease = feedback.roundTripMilliseconds;
    m_target = std::clamp(qint64(next), kMinimumBitsPerSecond, kMaximumBitsPerSecond);
}

void RateController::increase(const Feedback& feedback, qint64 span)
{
    // Only the time since the pause after a decrease counts.
    if (m_lastDecreaseAt) {
        const qint64 resumed = *m_lastDecreaseAt + kIncreaseAfterDecreaseMilliseconds;
        if (feedback.at < resumed)
            return;
        span = std::min(span, feedback.at - resumed);
    }
    const double seconds = double(span) / 1000;
    const bool nearCongested = m_congestedTarget && double(m_target) >= kNearCongested * double(*m_congestedTarget);
    const double growth = m_congestedTarget ? kGrowthPerSecond : kStartupGrowthPerSecond;
    const double grown = nearCongested ? double(m_target) + kStepBitsPerSecond * seconds
                                       : double(m_target) * std::pow(growth, seconds);
    // What a still screen sends earns no more than the start; a lower cap
    // never lowers a target that is already there.
    const double allowed = std::max({kAboveSent * double(feedback.sentBitsPerSecond),
                                     double(kStartBitsPerSecond), double(m_target)});
    m_target = std::clamp(qint64(std::min(grown, allowed)), kMinimumBitsPerSecond, kMaximumBitsPerSecond);
}
