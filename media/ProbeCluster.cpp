#include "media/ProbeCluster.h"

#include <algorithm>
#include <limits>

namespace {

// Fewer packets than this say too little about a rate.
constexpr size_t kFewestPackets = 10;
constexpr qint64 kNanosecondsPerSecond = 1'000'000'000;

} // namespace

void ProbeCluster::take(const std::vector<ReportedPacket>& packets)
{
    for (const ReportedPacket& packet : packets) {
        if (packet.sentAt > m_until)
            m_reportedBeyond = true;
        else if (packet.sentAt >= m_from)
            m_packets.push_back(packet);
    }
}

std::optional<ProbeCluster::Outcome> ProbeCluster::outcome() const
{
    if (!m_reportedBeyond || m_packets.size() < kFewestPackets)
        return std::nullopt;
    Outcome outcome;
    std::vector<ReportedPacket> packets = m_packets;
    std::sort(packets.begin(), packets.end(),
              [](const ReportedPacket& a, const ReportedPacket& b) { return a.sentAt < b.sentAt; });
    const auto arrived = std::count_if(packets.begin(), packets.end(),
                                       [](const ReportedPacket& packet) { return packet.arrivedAt.has_value(); });
    outcome.lossFraction = double(qsizetype(packets.size()) - arrived) / double(packets.size());
    if (size_t(arrived) < kFewestPackets)
        return outcome;
    // The later half, in the order sent. Its first packet sent and its first
    // arrived only mark where the spans start: their bytes were on the way
    // before them.
    const auto half = packets.begin() + qsizetype(packets.size() / 2);
    const auto arrivedBefore = [](const ReportedPacket& a, const ReportedPacket& b) {
        return a.arrivedAt.value_or(std::numeric_limits<qint64>::max())
            < b.arrivedAt.value_or(std::numeric_limits<qint64>::max());
    };
    const auto firstArrived = std::min_element(half, packets.end(), arrivedBefore);
    const qint64 sendSpan = packets.back().sentAt - half->sentAt;
    if (sendSpan <= 0 || !firstArrived->arrivedAt)
        return std::nullopt;
    qint64 sentBytes = 0;
    qint64 arrivedBytes = 0;
    qint64 lastArrival = *firstArrived->arrivedAt;
    for (auto packet = half; packet != packets.end(); ++packet) {
        if (packet != half)
            sentBytes += packet->bytes;
        if (packet->arrivedAt && packet != firstArrived) {
            arrivedBytes += packet->bytes;
            lastArrival = std::max(lastArrival, *packet->arrivedAt);
        }
    }
    // The receiver's clock counts in quarter milliseconds: a span shorter
    // than the sending's is as fast as it was sent.
    const qint64 arrivalSpan = std::max(lastArrival - *firstArrived->arrivedAt, sendSpan);
    outcome.sentBitsPerSecond = sentBytes * 8 * kNanosecondsPerSecond / sendSpan;
    outcome.arrivedBitsPerSecond = arrivedBytes * 8 * kNanosecondsPerSecond / arrivalSpan;
    return outcome;
}
