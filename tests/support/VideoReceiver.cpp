/*
 * Builds a receiving webrtcbin pipeline and runs the answering half of the negotiation as a chain
 * of GStreamer callbacks. takeOffer sets the remote description, its promise runs offerApplied,
 * which asks for an answer, and answerCreated applies that answer and queues its text to the main
 * thread. When the video pad appears, onPadAdded attaches the decoding branch, whose probe and
 * appsink update the counters. Callbacks that need the receiver's state get it through Shared,
 * each registration holding its own reference, so a late callback never finds it freed.
 */
#include "support/VideoReceiver.h"

#include "common/UniqueHandle.h"
#include "media/SignallingRules.h"

#include <QCoreApplication>
#include <QPointer>

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <cstring>

// The constructor fills the plain fields before it starts the pipeline, and they are only read
// from then on. The atomics are written on streaming threads and read by the accessors on the main
// thread.
struct VideoReceiver::Shared {
    QPointer<VideoReceiver> receiver;
    DecodedHandler onDecoded;
    // Borrowed: the pipeline holds the reference.
    GstElement* webrtc = nullptr;
    // Gathering on a loopback address, and so passing on only loopback candidates.
    bool loopback = true;
    // Counts a picture only after onDecoded has returned for it.
    std::atomic<qint64> framesDecoded{0};
    // Counted ahead of the decoder, so it can run ahead of framesDecoded.
    std::atomic<qint64> keyFrames{0};
    std::atomic<qint64> keyFrameBytes{0};
    std::atomic<qint64> receivedBytes{0};
    // The depayloader, once the video arrived; the pipeline owns it.
    std::atomic<GstElement*> depayloader{nullptr};
    // Size of the latest decoded picture, 0 until the first one.
    std::atomic<int> width{0};
    std::atomic<int> height{0};
};

namespace {

constexpr const char* kTransportWideUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// In nanoseconds, GStreamer's unit of time, so one second.
constexpr qint64 kReportInterval = 1'000'000'000;

using SharedPointer = std::shared_ptr<VideoReceiver::Shared>;

// The user data of a callback is a heap-allocated shared_ptr made by copyShared. The returned
// reference adds no count, so code that outlives the callback has to take a copy of its own.
SharedPointer& sharedFrom(gpointer data)
{
    return *static_cast<SharedPointer*>(data);
}

gpointer copyShared(const SharedPointer& shared)
{
    // Each copy belongs to one registration and is freed by the one deleteShared call that
    // GStreamer makes when it drops that registration.
    return new SharedPointer(shared);
}

void deleteShared(gpointer data)
{
    delete static_cast<SharedPointer*>(data);
}

// Signal closures pass a second argument to their destroy function, hence this wrapper.
void deleteSharedClosure(gpointer data, GClosure*)
{
    deleteShared(data);
}

// Queues work to the application object's thread, the main one. The application is the context
// rather than the receiver, because the receiver may be destroyed while a streaming thread is
// posting.
template <typename Work>
void onMainThread(const SharedPointer& shared, Work work)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [receiver = shared->receiver, work = std::move(work)] {
            // Checked on the main thread, where the receiver is also destroyed, so it cannot
            // disappear between the check and the call.
            if (receiver)
                work(receiver.data());
        },
        Qt::QueuedConnection);
}

// WebRTC clients take the sender's transport-wide feedback extension and
// report every packet's arrival with it; webrtcbin leaves it out of its
// answer, so it goes back in, with the offer's number.
void answerTransportFeedback(GstElement* webrtc, GstSDPMessage* answer)
{
    GstWebRTCSessionDescription* rawOffer = nullptr;
    g_object_get(webrtc, "remote-description", &rawOffer, nullptr);
    // The property getter hands out a copy, which this handle frees.
    UniqueHandle<GstWebRTCSessionDescription, gst_webrtc_session_description_free> offer(rawOffer);
    // Media sections of an offer and its answer correspond by position, so one index serves both.
    // Without an offer the loop does not run at all.
    for (guint m = 0; offer && m < gst_sdp_message_medias_len(offer->sdp) && m < gst_sdp_message_medias_len(answer);
         ++m) {
        const GstSDPMedia* offered = gst_sdp_message_get_media(offer->sdp, m);
        for (guint a = 0; a < gst_sdp_media_attributes_len(offered); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(offered, a);
            if (qstrcmp(attribute->key, "extmap") == 0 && std::strstr(attribute->value, kTransportWideUri))
                gst_sdp_media_add_attribute(const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m)), "extmap",
                                            attribute->value);
        }
    }
}

// Runs once the create-answer promise has settled, so the wait returns at once. Without an answer
// it only logs, and answerReady is not emitted for that offer.
void answerCreated(GstPromise* promise, gpointer data)
{
    const SharedPointer& shared = sharedFrom(data);
    GstWebRTCSessionDescription* answer = nullptr;
    // gst_structure_get copies the description out of the reply, so it is freed separately below.
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise))
        gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                          nullptr);
    if (!answer) {
        qWarning("VideoReceiver: no answer");
        return;
    }
    // Has to come before both uses of the answer, so that the local description and the text sent
    // to the host name the same extensions.
    answerTransportFeedback(shared->webrtc, answer->sdp);
    g_signal_emit_by_name(shared->webrtc, "set-local-description", answer, nullptr);
    UniqueHandle<gchar, g_free> text(gst_sdp_message_as_text(answer->sdp));
    gst_webrtc_session_description_free(answer);
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("answer"));
    message.text = QString::fromUtf8(text.get());
    // The message is captured by value, since this function has returned by the time the signal is
    // emitted.
    onMainThread(shared, [message](VideoReceiver* receiver) { Q_EMIT receiver->answerReady(message); });
}

void offerApplied(GstPromise*, gpointer data)
{
    const SharedPointer& shared = sharedFrom(data);
    // The answer's promise needs a copy of its own: the one in data is deleted together with the
    // promise that is finishing now.
    GstPromise* promise = gst_promise_new_with_change_func(answerCreated, copyShared(shared), deleteShared);
    g_signal_emit_by_name(shared->webrtc, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
}

// Runs on the streaming thread for each decoded picture. A picture that cannot be read is skipped
// uncounted, and GST_FLOW_OK keeps the stream going.
GstFlowReturn decodedSample(GstAppSink* sink, gpointer data)
{
    const SharedPointer& shared = sharedFrom(data);
    UniqueHandle<GstSample, gst_sample_unref> sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    GstVideoInfo info;
    GstVideoFrame frame;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get()))
        || !gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample.get()), GST_MAP_READ))
        return GST_FLOW_OK;
    // Taken from each sample's own caps, so a size change in mid-stream is followed.
    shared->width = GST_VIDEO_INFO_WIDTH(&info);
    shared->height = GST_VIDEO_INFO_HEIGHT(&info);
    // The plane stays mapped only until the handler returns, so a handler copies what it wants to
    // keep. Row y starts at luma + y * stride, as rows may be padded: with width 1270 and stride
    // 1280, row 2 starts at byte 2560, not 2540.
    if (shared->onDecoded)
        shared->onDecoded(static_cast<const quint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                          GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_INFO_WIDTH(&info),
                          GST_VIDEO_INFO_HEIGHT(&info));
    gst_video_frame_unmap(&frame);
    // Last, so whoever sees the new count also finds the size stored and the handler finished.
    ++shared->framesDecoded;
    return GST_FLOW_OK;
}

} // namespace

VideoReceiver::VideoReceiver(DecodedHandler onDecoded, std::chrono::milliseconds jitterLatency,
                             const QHostAddress& gatherAddress)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->loopback = gatherAddress.isLoopback();
    // Calls after the first return at once, so each receiver can make its own.
    gst_init(nullptr, nullptr);
    m_shared->receiver = this;
    m_shared->onDecoded = std::move(onDecoded);
    m_pipeline = gst_pipeline_new(nullptr);
    m_webrtc = gst_element_factory_make("webrtcbin", nullptr);
    m_shared->webrtc = m_webrtc;
    // The bin takes over the new element's floating reference, so m_webrtc is borrowed and the
    // destructor releases only the pipeline.
    gst_bin_add(GST_BIN(m_pipeline), m_webrtc);
    gst_util_set_object_arg(G_OBJECT(m_webrtc), "bundle-policy", "max-bundle");
    g_object_set(m_webrtc, "latency", guint(jitterLatency.count()), nullptr);

    // One address only, like the host.
    UniqueHandle<GstWebRTCICE, gst_object_unref> ice;
    g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
    // Leaves UDP candidates only.
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    UniqueHandle<NiceAgent, g_object_unref> agent;
    g_object_get(ice.get(), "agent", &agent, nullptr);
    // Keeps the agent from looking for a router to map ports on.
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, gatherAddress.toString().toUtf8().constData());
    // Once an address is added by hand, the agent gathers on the added ones instead of on every
    // interface. That has to happen before gathering, which begins when the answer becomes the
    // local description.
    nice_agent_add_local_address(agent.get(), &address);

    // Reports about once a second, as WebRTC clients do; the library's own
    // default is a report every five seconds.
    g_signal_connect(m_webrtc, "deep-element-added",
                     G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) {
                         // The signal reports every element added at any depth, and setting a
                         // property that an element lacks would log a warning. The cast matters
                         // because a variadic call does not convert to the property's 64-bit type.
                         if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "rtcp-min-interval"))
                             g_object_set(element, "rtcp-min-interval", guint64(kReportInterval), nullptr);
                     }),
                     nullptr);
    // Asks for lost packets again, as WebRTC clients do: only for a gap
    // between packets that arrived, not for one merely later than expected (a
    // queue growing), which would add retransmissions to the queue. After
    // webrtcbin's own handler, which turns retransmission off for a stream it
    // finds no transceiver for.
    UniqueHandle<GstElement, gst_object_unref> rtpbin(gst_bin_get_by_name(GST_BIN(m_webrtc), "rtpbin"));
    g_signal_connect_after(rtpbin.get(), "new-jitterbuffer",
                           G_CALLBACK(+[](GstElement*, GstElement* jitterBuffer, guint, guint, gpointer) {
                               g_object_set(jitterBuffer, "do-retransmission", TRUE, "rtx-next-seqnum", FALSE, nullptr);
                           }),
                           nullptr);
    // The transceiver's share of retransmission, set as soon as each one exists.
    g_signal_connect(m_webrtc, "on-new-transceiver",
                     G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer) {
                         g_object_set(transceiver, "do-nack", TRUE, nullptr);
                     }),
                     nullptr);
    g_signal_connect_data(m_webrtc, "pad-added", G_CALLBACK(onPadAdded), copyShared(m_shared), deleteSharedClosure,
                          GConnectFlags(0));
    g_signal_connect_data(
        m_webrtc, "on-ice-candidate",
        G_CALLBACK(+[](GstElement*, guint index, gchar* candidate, gpointer data) {
            const QString text = QString::fromUtf8(candidate);
            // A client passes on only what the host's rules accept.
            if (!SignallingRules::acceptCandidate(text, sharedFrom(data)->loopback))
                return;
            SessionMessage message = SessionMessage::ofKind(QStringLiteral("ice"));
            message.text = text;
            message.index = qint32(index);
            onMainThread(sharedFrom(data),
                         [message](VideoReceiver* receiver) { Q_EMIT receiver->candidateReady(message); });
        }),
        copyShared(m_shared), deleteSharedClosure, GConnectFlags(0));
    // Last, because callbacks can run from here on and they read the fields and settings made
    // above.
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
}

VideoReceiver::~VideoReceiver()
{
    // Going to NULL stops the streaming threads, and elements have to be in that state before
    // their last reference goes. Work already queued to the main thread then finds its receiver
    // pointer null.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
}

qint64 VideoReceiver::framesDecoded() const
{
    return m_shared->framesDecoded;
}

qint64 VideoReceiver::keyFramesReceived() const
{
    return m_shared->keyFrames;
}

qint64 VideoReceiver::keyFrameBytes() const
{
    return m_shared->keyFrameBytes;
}

qint64 VideoReceiver::receivedBytes() const
{
    return m_shared->receivedBytes;
}

// The depayloader pointer stays valid until the destructor, as the pipeline keeps the element. The
// result is also false when nothing upstream handled the event.
bool VideoReceiver::requestKeyFrame()
{
    GstElement* depayloader = m_shared->depayloader;
    if (!depayloader)
        return false;
    // Upstream from the depayloader the receiving RTP session turns this
    // into a picture-loss report to the sender, as a decoder that lost a
    // picture does.
    UniqueHandle<GstPad, gst_object_unref> sink(gst_element_get_static_pad(depayloader, "sink"));
    // Pushing on a sink pad sends the event to its peer, that is upstream. GST_CLOCK_TIME_NONE
    // asks for the key frame as soon as possible, and TRUE for the stream headers with it.
    return gst_pad_push_event(sink.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

int VideoReceiver::decodedWidth() const
{
    return m_shared->width;
}

int VideoReceiver::decodedHeight() const
{
    return m_shared->height;
}

// Returns before the answer exists, which arrives later through answerReady.
void VideoReceiver::takeOffer(const QString& sdp)
{
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    // The description takes over message, so freeing the offer frees both.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    GstPromise* promise = gst_promise_new_with_change_func(offerApplied, copyShared(m_shared), deleteShared);
    g_signal_emit_by_name(m_webrtc, "set-remote-description", offer, promise);
    // Drops only this function's reference, as webrtcbin holds its own until the promise settles.
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
}

void VideoReceiver::addCandidate(const SessionMessage& message)
{
    // A missing index means the first media section. The casts and the raw pointer are for the
    // variadic call, and the temporary UTF-8 bytes live until it returns.
    g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(message.index.value_or(0)),
                          message.text.value_or(QString()).toUtf8().constData());
}

void VideoReceiver::vanish()
{
    // The pipeline and Shared are kept, so the counters stay readable and the destructor can set
    // NULL again without effect.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
}

void VideoReceiver::onPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    // webrtcbin's sink pads are announced by the same signal, and only its source pads bring
    // received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    GError* error = nullptr;
    // TRUE turns the unlinked end, the depayloader's input, into a pad of the bin itself, named
    // "sink", which is linked at the end.
    GstElement* decoder = gst_parse_bin_from_description(
        // openh264dec insists on a profile in the caps, which the parser leaves
        // out until it has seen a sequence header; the host sends constrained
        // baseline. The decoder asks for a key frame when it starts on another
        // frame or a packet stays lost, as a WebRTC client's does.
        "rtph264depay name=depay ! h264parse name=parse ! video/x-h264,profile=constrained-baseline"
        " ! openh264dec automatic-request-sync-points=true ! appsink name=sink sync=false",
        TRUE, &error);
    if (!decoder) {
        qWarning("VideoReceiver: %s", error->message);
        g_error_free(error);
        return;
    }
    // gst_element_get_parent returns a new reference, dropped again below. The branch joins
    // webrtcbin's own pipeline, as linked elements need a common parent.
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(sharedFrom(data)->webrtc));
    gst_bin_add(GST_BIN(pipeline), decoder);
    gst_object_unref(pipeline);
    UniqueHandle<GstElement, gst_object_unref> sink(gst_bin_get_by_name(GST_BIN(decoder), "sink"));
    // The other callbacks stay null. The appsink copies the structure, so a local one will do.
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = decodedSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, copyShared(sharedFrom(data)), deleteShared);
    // Parsed access units carry the key-frame flag the encoder set.
    UniqueHandle<GstElement, gst_object_unref> parser(gst_bin_get_by_name(GST_BIN(decoder), "parse"));
    UniqueHandle<GstPad, gst_object_unref> parsed(gst_element_get_static_pad(parser.get(), "src"));
    // Sees each picture between parser and decoder, whether or not it gets decoded. A key frame of
    // 9000 bytes followed by a delta frame of 1000 gives receivedBytes 10000, keyFrames 1 and
    // keyFrameBytes 9000.
    gst_pad_add_probe(
        parsed.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            const auto bytes = qint64(gst_buffer_get_size(buffer));
            Shared& shared = *sharedFrom(data);
            shared.receivedBytes += bytes;
            if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
                ++shared.keyFrames;
                shared.keyFrameBytes += bytes;
            }
            return GST_PAD_PROBE_OK;
        },
        copyShared(sharedFrom(data)), deleteShared);
    UniqueHandle<GstElement, gst_object_unref> depayloader(gst_bin_get_by_name(GST_BIN(decoder), "depay"));
    // The handle gives up its reference on return, and the bin inside the pipeline keeps the
    // element alive.
    sharedFrom(data)->depayloader = depayloader.get();
    // Started before linking, because a pad that is not yet active refuses data and the first
    // packets would be lost. The probe and callbacks are already in place, so the first key frame
    // is counted.
    gst_element_sync_state_with_parent(decoder);
    UniqueHandle<GstPad, gst_object_unref> sinkPad(gst_element_get_static_pad(decoder, "sink"));
    gst_pad_link(pad, sinkPad.get());
}
