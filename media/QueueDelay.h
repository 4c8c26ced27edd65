#pragma once

#include "media/ProbeCluster.h"

#include <QtGlobal>

#include <deque>
#include <optional>
#include <vector>

// How much the queue in front of the receiver grew, from the send and arrival
// times the receiver reports for each packet.
//
// A packet's delay (arrival less send time, on two clocks: only its changes
// count) grows with a queue on the path, but also when a thread of the
// sender or the receiver waits to be scheduled between the packet's stamp
// and the socket, which on a busy machine holds back a few milliseconds' or
// tens of milliseconds' worth of packets at a time and then lets them go. A
// queue delays every packet behind it; such a wait only some. So the
// queue's delay is the least delay of the packets sent over the last 100 ms,
// and its growth is how that least delay changed.
//
// Plain value; one per stream, used on one thread.
class QueueDelay {
public:
    // Takes one feedback's packets; how much the queue's delay grew since
    // the last feedback, in microseconds (negative while it drains). None
    // until a feedback with an arrived packet follows another.
    std::optional<qint64> take(const std::vector<ReportedPacket>& packets);
    // How much longer the latest packet took than the quickest one ever, in
    // microseconds: the queue standing now, give or take the scheduler.
    std::optional<qint64> standing() const;

private:
    // Send time and delay of the arrived packets sent within the window
    // before the latest one, in the order sent.
    std::deque<std::pair<qint64, qint64>> m_recent;
    std::optional<qint64> m_lastLeast;
    std::optional<qint64> m_leastEver;
    std::optional<qint64> m_latest;
};
