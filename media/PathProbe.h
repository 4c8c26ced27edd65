#pragma once

#include "media/ProbeCluster.h"

#include <QTimer>
#include <QtGlobal>

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Probes the path with clusters: for a short window the video is topped up to
// a rate with retransmissions of packets the receiver already has (the
// WebRTC retransmission stream resends them on request; the receiver answers
// them in its transport-wide feedback like any other packet and drops them as
// duplicates, so one that is lost costs the picture nothing), and the window
// is judged by the feedback.
//
// Main thread. The video is counted on the payloader's streaming thread and
// the feedback read on the RTP session's, from which `feedback` is called.
class PathProbe {
public:
    using Feedback = std::function<void(std::vector<ReportedPacket> packets)>;

    // Watches what `payloader` sends and the per-packet feedback the RTP
    // session hands back to it; the retransmission sender is looked for
    // inside `webrtc` once there is one (after the answer).
    PathProbe(GstElement* webrtc, GstElement* payloader, Feedback feedback);
    ~PathProbe();
    PathProbe(const PathProbe&) = delete;
    PathProbe& operator=(const PathProbe&) = delete;

    bool running() const { return m_cluster.has_value(); }
    // Sends a cluster at `bitsPerSecond` from now; false when nothing can be
    // resent (no video yet, or no retransmission stream negotiated).
    bool start(qint64 bitsPerSecond);
    // Takes one feedback's packets: the outcome once the running cluster is
    // known whole (then it no longer runs; none when it was too small to tell).
    std::optional<ProbeCluster::Outcome> take(const std::vector<ReportedPacket>& packets);
    // The running cluster got no answer a second after it ended.
    bool overdue() const;
    void giveUp();

    // The monotonic clock of the packets' send times, in nanoseconds.
    static qint64 now();

private:
    struct Video {
        std::atomic<qint64> bytes = 0;
        std::atomic<qint64> packets = 0;
        std::atomic<quint32> ssrc = 0;
        std::atomic<quint32> lastSequence = 0;
    };

    GstPad* retransmissionPad();
    void topUp();
    // Asks for about `bytes` of retransmissions; what was asked for.
    qint64 resend(qint64 bytes);

    GstElement* m_webrtc;
    GstPad* m_watched = nullptr;
    gulong m_watch = 0;
    std::shared_ptr<Video> m_video = std::make_shared<Video>();
    GstPad* m_retransmissions = nullptr;
    // The next packet to resend, counting back from the last one sent.
    quint32 m_back = 0;
    std::optional<ProbeCluster> m_cluster;
    qint64 m_rate = 0;
    qint64 m_videoBytesAtStart = 0;
    qint64 m_resentBytes = 0;
    QTimer m_timer;
};
