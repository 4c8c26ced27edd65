/*
 * Measures how many pictures and bytes an encoder puts out and how long pictures stay inside it. A
 * probe on the sink pad records when each buffer enters; a probe on the src pad takes out the
 * oldest entry time and adds the difference to the totals. The probes share the queue of entry
 * times under m_mutex, while totals() reads the counters without that lock.
 */
#include "media/EncoderLoad.h"

#include "media/ScreenPreview.h"

#include <gst/video/video.h>

#include <thread>

namespace {

// A real-time encoder holds a picture or two; more means pictures that never
// came out (dropped), which are forgotten oldest first.
constexpr std::size_t kMostInside = 8;

using Shared = std::shared_ptr<EncoderLoad>;

// Runs when a probe goes away and gives up that probe's share of the EncoderLoad.
void deleteShared(gpointer data)
{
    delete static_cast<Shared*>(data);
}

} // namespace

std::shared_ptr<EncoderLoad> EncoderLoad::watch(GstElement* encoder)
{
    // Each probe gets its own heap-allocated shared_ptr, so the object outlives the caller's copy
    // for as long as a probe can still call it. The encoder must have static pads named "sink" and
    // "src".
    auto load = std::make_shared<EncoderLoad>();
    GstPad* sink = gst_element_get_static_pad(encoder, "sink");
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo*, gpointer data) {
            (*static_cast<Shared*>(data))->entered(pad);
            return GST_PAD_PROBE_OK;
        },
        new Shared(load), deleteShared);
    gst_object_unref(sink);
    GstPad* source = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(
        source, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            (*static_cast<Shared*>(data))->left(GST_PAD_PROBE_INFO_BUFFER(info));
            return GST_PAD_PROBE_OK;
        },
        new Shared(load), deleteShared);
    gst_object_unref(source);
    return load;
}

EncoderLoad::Totals EncoderLoad::totals() const
{
    // The counters are loaded one by one, so a buffer leaving meanwhile may show in some and not
    // in others.
    return {m_frames.load(), m_bytes.load(), m_timedFrames.load(), m_encodeNanoseconds.load()};
}

void EncoderLoad::entered(GstPad* pad)
{
    // Taken before the hold-back below, so that the sleep counts as encoding time.
    const qint64 now = ScreenPreview::monotonicNanoseconds();
    {
        const std::lock_guard lock(m_mutex);
        if (m_inside.size() >= kMostInside)
            m_inside.pop_front();
        m_inside.push_back(now);
    }
    // The sleep is outside the lock, so left() is not blocked by it. The value is in microseconds:
    // 5000 at 1920x1080 (2,073,600 pixels) sleeps 10,368. Without caps that describe video there
    // is no sleep.
    if (const qint64 perMegapixel = m_holdBackPerMegapixel.load(); perMegapixel > 0) {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        GstVideoInfo info;
        if (caps && gst_video_info_from_caps(&info, caps)) {
            const qint64 pixels = qint64(GST_VIDEO_INFO_WIDTH(&info)) * GST_VIDEO_INFO_HEIGHT(&info);
            std::this_thread::sleep_for(std::chrono::microseconds(perMegapixel * pixels / 1'000'000));
        }
        if (caps)
            gst_caps_unref(caps);
    }
}

void EncoderLoad::left(GstBuffer* buffer)
{
    ++m_frames;
    m_bytes += qint64(gst_buffer_get_size(buffer));
    const qint64 now = ScreenPreview::monotonicNanoseconds();
    // Pictures leave a real-time encoder in the order they entered, with
    // timestamps it may have shifted: each that leaves is the oldest inside.
    const std::lock_guard lock(m_mutex);
    // A buffer with no entry time left to match still counts in frames and bytes but not in the
    // timing, so an average must divide by the timed frames.
    if (m_inside.empty())
        return;
    ++m_timedFrames;
    m_encodeNanoseconds += now - m_inside.front();
    m_inside.pop_front();
}
