/*
 * Sends short bursts at a chosen rate by asking the retransmission sender to repeat recent packets
 * on top of the live video. A pad probe on the payloader's output counts outgoing video and turns
 * upstream feedback events into ReportedPacket lists for the callback. start() opens a cluster and
 * the timer, topUp() works out the shortfall at each tick, and resend() asks for it. take() then
 * needs the feedback until a packet sent after the window is reported, while overdue() shows that
 * this did not happen in time. The counters are atomics in a shared block because the streaming
 * thread writes them and the main thread reads them.
 */
#include "media/PathProbe.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cstring>

namespace {

// Long enough for a bottleneck's burst allowance to run out and for the
// receiver's quarter-millisecond clock; short enough that a queue of 100 ms
// in front of a path a third as fast does not overflow.
constexpr qint64 kClusterNanoseconds = 100'000'000;
// About 20 ticks fit in one window. A late tick loses nothing, since topUp() works from the time
// elapsed and not from the number of ticks.
constexpr std::chrono::milliseconds kTopUpInterval{5};
// The feedback for a cluster comes within a few hundred milliseconds.
constexpr qint64 kAnswerNanoseconds = 1'000'000'000;
// The retransmission sender keeps the last 100 packets; probes resend from
// the newest 64 of them, so a packet asked for is still kept.
constexpr quint32 kResendable = 64;
// At most this many packets a request, however far behind the cluster is.
constexpr qint64 kMostPackets = 256;

// Destroy notify for the pad probe's user data, which is a heap-allocated shared_ptr: deleting it
// drops the probe's reference, and the object goes with the last one.
template <typename T>
void deleteShared(gpointer data)
{
    delete static_cast<std::shared_ptr<T>*>(data);
}

} // namespace

qint64 PathProbe::now()
{
    // The RTP session stamps what it sends with the system clock, which is this one.
    return g_get_monotonic_time() * 1000;
}

PathProbe::PathProbe(GstElement* webrtc, GstElement* payloader, Feedback feedback) : m_webrtc(webrtc)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTopUpInterval);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { topUp(); });

    m_watched = gst_element_get_static_pad(payloader, "src");
    // The payloader sends a picture's packets as one list; the RTP session
    // sends the feedback's packets back up towards it as an event.
    struct Watch {
        // Shared with m_video, so the counters last as long as the probe's data does, whichever
        // goes first.
        std::shared_ptr<Video> video;
        Feedback feedback;
    };
    m_watch = gst_pad_add_probe(
        m_watched,
        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_UPSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto& watch = **static_cast<std::shared_ptr<Watch>*>(data);
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_UPSTREAM) {
                const GstStructure* event = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
                // Any other upstream event passes through untouched.
                const GValue* list = event && gst_structure_has_name(event, "RTPTWCCPackets")
                    ? gst_structure_get_value(event, "packets") : nullptr;
                if (!list)
                    return GST_PAD_PROBE_OK;
                std::vector<ReportedPacket> packets;
                // The library still hands the packets over as the deprecated GValueArray.
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                const auto* array = G_VALUE_HOLDS(list, g_value_array_get_type())
                    ? static_cast<const GValueArray*>(g_value_get_boxed(list)) : nullptr;
                for (guint i = 0; array && i < array->n_values; ++i) {
                    const GstStructure* packet
                        = gst_value_get_structure(g_value_array_get_nth(const_cast<GValueArray*>(array), i));
                    guint64 sent = 0;
                    guint64 arrived = 0;
                    guint size = 0;
                    gboolean lost = FALSE;
                    // gst_structure_get fails when a single field is missing or has another type,
                    // so a packet is taken whole or not at all.
                    if (!packet
                        || !gst_structure_get(packet, "local-ts", G_TYPE_UINT64, &sent, "remote-ts", G_TYPE_UINT64,
                                              &arrived, "size", G_TYPE_UINT, &size, "lost", G_TYPE_BOOLEAN, &lost,
                                              nullptr))
                        continue;
                    ReportedPacket reported;
                    reported.sentAt = qint64(sent);
                    // Left empty for a lost packet or an invalid arrival time; ProbeCluster counts
                    // both as loss.
                    if (!lost && GST_CLOCK_TIME_IS_VALID(arrived))
                        reported.arrivedAt = qint64(arrived);
                    reported.bytes = size;
                    packets.push_back(reported);
                }
                G_GNUC_END_IGNORE_DEPRECATIONS
                if (!packets.empty())
                    watch.feedback(std::move(packets));
                return GST_PAD_PROBE_OK;
            }
            Video& video = *watch.video;
            // Runs for each buffer, so after a list lastSequence is that of its last packet. A
            // buffer that cannot be mapped still adds to the totals but leaves ssrc and
            // lastSequence as they were.
            const auto count = [&video](GstBuffer* buffer) {
                GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
                if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
                    video.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
                    video.lastSequence = gst_rtp_buffer_get_seq(&rtp);
                    gst_rtp_buffer_unmap(&rtp);
                }
                video.bytes += qint64(gst_buffer_get_size(buffer));
                ++video.packets;
            };
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                GstBufferList* buffers = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                for (guint index = 0; index < gst_buffer_list_length(buffers); ++index)
                    count(gst_buffer_list_get(buffers, index));
            } else {
                count(GST_PAD_PROBE_INFO_BUFFER(info));
            }
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Watch>(std::make_shared<Watch>(Watch{m_video, std::move(feedback)})),
        deleteShared<Watch>);
}

PathProbe::~PathProbe()
{
    // The probe goes first, while our reference still keeps the pad alive.
    gst_pad_remove_probe(m_watched, m_watch);
    gst_object_unref(m_watched);
    if (m_retransmissions)
        gst_object_unref(m_retransmissions);
}

// Finds the pad once and keeps the reference until destruction. As long as none is found it
// returns null, and the next start() searches again.
GstPad* PathProbe::retransmissionPad()
{
    if (m_retransmissions)
        return m_retransmissions;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(m_webrtc));
    GValue item = G_VALUE_INIT;
    while (!m_retransmissions && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        // Matched by factory, since an element's own name can be anything; an element made without
        // a factory has none to compare.
        if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") == 0)
            m_retransmissions = gst_element_get_static_pad(element, "src");
        // Drops the reference to this element so that the value can hold the next one.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return m_retransmissions;
}

bool PathProbe::start(qint64 bitsPerSecond)
{
    // The packet count never falls, so this check also keeps resend() from dividing by zero.
    if (m_video->packets.load() == 0 || !retransmissionPad())
        return false;
    const qint64 from = now();
    m_cluster.emplace(from, from + kClusterNanoseconds);
    m_rate = bitsPerSecond;
    // The counters run on for the life of the probe; only what is added from here on counts
    // towards this cluster.
    m_videoBytesAtStart = m_video->bytes.load();
    m_resentBytes = 0;
    m_timer.start();
    return true;
}

void PathProbe::topUp()
{
    if (!m_cluster)
        return;
    // Capped at the window's end, so a late last tick asks for no more than the window's share.
    const qint64 at = std::min(now(), m_cluster->until());
    const qint64 elapsed = at - (m_cluster->until() - kClusterNanoseconds);
    // What the cluster's rate asks for so far, less the video sent meanwhile.
    const qint64 due = m_rate / 8 * elapsed / 1'000'000'000 - (m_video->bytes.load() - m_videoBytesAtStart)
        - m_resentBytes;
    if (due > 0)
        m_resentBytes += resend(due);
    // Only the topping up ends here: the cluster stays, waiting for its feedback.
    if (at >= m_cluster->until())
        m_timer.stop();
}

qint64 PathProbe::resend(qint64 bytes)
{
    const qint64 packets = m_video->packets.load();
    const qint64 packetBytes = std::max<qint64>(m_video->bytes.load() / packets, 1);
    // Rounded up to whole packets of the average size: 5,000 bytes at 1,200 each make 5 packets,
    // returned as 6,000 bytes, and the extra 1,000 lowers what is due at the next tick. What the
    // cap cuts off stays due.
    const qint64 count = std::min((bytes + packetBytes - 1) / packetBytes, kMostPackets);
    const quint32 last = m_video->lastSequence.load();
    const auto resendable = quint32(std::min<qint64>(packets, kResendable));
    for (qint64 each = 0; each < count; ++each) {
        // Sequence numbers are 16 bits and wrap: 5 back from 2 is 65533. Early in a stream the
        // cycle covers only the packets sent so far.
        const quint32 sequence = (last - m_back % resendable) & 0xffff;
        m_back = (m_back + 1) % resendable;
        // Sent into the source pad from downstream, as a receiver's own request would arrive,
        // naming the original video's ssrc and sequence number.
        gst_pad_send_event(m_retransmissions,
                           gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                                                  sequence, "ssrc", G_TYPE_UINT,
                                                                  guint(m_video->ssrc.load()), nullptr)));
    }
    return count * packetBytes;
}

std::optional<ProbeCluster::Outcome> PathProbe::take(const std::vector<ReportedPacket>& packets)
{
    if (!m_cluster)
        return std::nullopt;
    m_cluster->take(packets);
    if (!m_cluster->complete())
        return std::nullopt;
    // Read before giveUp() destroys the cluster. It can be empty for a finished cluster too, so
    // running() tells that apart from one still waiting.
    const std::optional<ProbeCluster::Outcome> outcome = m_cluster->outcome();
    giveUp();
    return outcome;
}

void PathProbe::giveUp()
{
    m_cluster.reset();
    m_timer.stop();
}

// Only reports: the cluster goes on running until giveUp() is called. One started at 0 is overdue
// after 1,100 ms.
bool PathProbe::overdue() const
{
    return m_cluster && now() > m_cluster->until() + kAnswerNanoseconds;
}
