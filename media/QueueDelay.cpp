#include "media/QueueDelay.h"

#include <algorithm>

namespace {

// Longer than the waits for the scheduler that a busy machine shows; short
// enough that a queue that grows shows within about its length.
constexpr qint64 kWindowNanoseconds = 100'000'000;

} // namespace

std::optional<qint64> QueueDelay::take(const std::vector<ReportedPacket>& packets)
{
    for (const ReportedPacket& packet : packets) {
        if (!packet.arrivedAt)
            continue;
        const std::pair<qint64, qint64> entry{packet.sentAt, *packet.arrivedAt - packet.sentAt};
        m_leastEver = std::min(m_leastEver.value_or(entry.second), entry.second);
        // Feedback reports in sequence order, which is the order sent; a
        // retransmitted report may come late and is put in its place.
        m_recent.insert(std::upper_bound(m_recent.begin(), m_recent.end(), entry,
                                         [](const auto& a, const auto& b) { return a.first < b.first; }),
                        entry);
    }
    if (m_recent.empty())
        return std::nullopt;
    const qint64 latest = m_recent.back().first;
    m_latest = m_recent.back().second;
    while (m_recent.front().first < latest - kWindowNanoseconds)
        m_recent.pop_front();
    const qint64 least
        = std::min_element(m_recent.begin(), m_recent.end(), [](const auto& a, const auto& b) {
              return a.second < b.second;
          })->second;
    const std::optional<qint64> previous = m_lastLeast;
    m_lastLeast = least;
    if (!previous)
        return std::nullopt;
    return (least - *previous) / 1000;
}

std::optional<qint64> QueueDelay::standing() const
{
    if (!m_latest)
        return std::nullopt;
    return (*m_latest - *m_leastEver) / 1000;
}
