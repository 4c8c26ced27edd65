#pragma once

#include <QtGlobal>

#include <optional>
#include <vector>

// What the receiver's transport-wide feedback says of one packet: when it was
// sent (our monotonic clock) and when it arrived (the receiver's clock, whose
// origin means nothing), in nanoseconds.
struct ReportedPacket {
    qint64 sentAt = 0;
    // Absent when the receiver reports it lost.
    std::optional<qint64> arrivedAt;
    qint64 bytes = 0;
};

// One probe of the path: everything sent over a short window at a chosen
// rate, judged by when it arrived. A path that carries the rate delivers the
// packets as fast as they were sent; a bottleneck spreads them out to its own
// rate. Only the later half counts: a bottleneck with a burst allowance (a
// token bucket) lets the first packets through at once.
//
// Plain value; used on one thread.
class ProbeCluster {
public:
    struct Outcome {
        qint64 sentBitsPerSecond = 0;
        qint64 arrivedBitsPerSecond = 0;
        // Share of its packets the receiver reports lost, 0 to 1.
        double lossFraction = 0;
    };

    // The window's ends, in the clock of the packets' send times.
    ProbeCluster(qint64 from, qint64 until) : m_from(from), m_until(until) {}

    qint64 until() const { return m_until; }
    // Takes the packets of one feedback; those sent inside the window are kept.
    void take(const std::vector<ReportedPacket>& packets);
    // Feedback came for a packet sent after the window: all of it is known.
    bool complete() const { return m_reportedBeyond; }
    // None until complete, or when too few packets were sent to tell.
    std::optional<Outcome> outcome() const;

private:
    qint64 m_from;
    qint64 m_until;
    bool m_reportedBeyond = false;
    std::vector<ReportedPacket> m_packets;
};
