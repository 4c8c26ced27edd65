#include "media/EncoderRate.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The encoder gets this share of what the target leaves after the measured
// overhead (retransmissions, headers): key frames come in bursts above it.
constexpr double kEncoderShare = 0.9;
// A burst of retransmissions after a loss passes, and its measurement lags
// it: the overhead taken off the target is at most this share of it, so the
// picture keeps the rest meanwhile.
constexpr double kLargestOverheadShare = 0.5;
// The overhead is measured over spans of at least this many milliseconds
// and smoothed; the encoder's rate changes in steps of at least a twentieth.
constexpr qint64 kOverheadSpan = 200;
constexpr double kOverheadSmoothing = 0.7;
constexpr qint64 kEncoderRateStep = 20;

} // namespace

std::optional<qint64> EncoderRate::aim(qint64 target)
{
    const double overhead = std::min(m_overheadBitsPerSecond, kLargestOverheadShare * double(target));
    const auto rate = qint64(std::max(double(target) - overhead, double(RateController::kMinimumBitsPerSecond) / 2)
                             * kEncoderShare);
    if (m_lastAim && std::abs(rate - *m_lastAim) < *m_lastAim / kEncoderRateStep)
        return std::nullopt;
    m_lastAim = rate;
    return rate;
}

std::optional<qint64> EncoderRate::take(const Report& report, qint64 encodedBytes)
{
    RateController::Feedback feedback;
    feedback.at = report.at;
    feedback.lossFraction = report.lossFraction;
    feedback.roundTripMilliseconds = report.roundTripMilliseconds;
    feedback.receivedBitsPerSecond = report.receivedBitsPerSecond;
    feedback.delayGrowthMicroseconds = report.delayGrowthMicroseconds;
    if (report.sentBitsPerSecond) {
        feedback.sentBitsPerSecond = *report.sentBitsPerSecond;
        if (m_controller.probeRate()) {
            // Probes are sent on purpose: no overhead the encoder must leave room for.
            m_bytesAtOverhead = encodedBytes;
            m_overheadMeasuredAt = report.at;
        } else if (const qint64 span = report.at - m_overheadMeasuredAt; span >= kOverheadSpan) {
            const qint64 encoded = (encodedBytes - m_bytesAtOverhead) * 8 * 1000 / span;
            const double overhead = double(std::max<qint64>(*report.sentBitsPerSecond - encoded, 0));
            m_overheadBitsPerSecond = kOverheadSmoothing * m_overheadBitsPerSecond + (1 - kOverheadSmoothing) * overhead;
            m_bytesAtOverhead = encodedBytes;
            m_overheadMeasuredAt = report.at;
        }
    } else {
        // What the encoder sent since the last receiver report.
        if (m_lastReportAt && report.at > *m_lastReportAt)
            feedback.sentBitsPerSecond = (encodedBytes - m_bytesAtLastReport) * 8 * 1000 / (report.at - *m_lastReportAt);
        m_bytesAtLastReport = encodedBytes;
        m_lastReportAt = report.at;
    }
    m_controller.update(feedback);
    return aim(m_controller.target());
}

std::optional<qint64> EncoderRate::takeProbe(qint64 at, const ProbeCluster::Outcome& outcome)
{
    m_controller.takeProbe(at, outcome);
    return aim(m_controller.target());
}
