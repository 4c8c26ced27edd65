#include "media/WebRtcPeer.h"

#include "media/ScreenPreview.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtDebug>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace {

constexpr int kPayloadType = 96;
// Encoder limits: full capture resolution and at most 60 frames per second;
// the bitrate is the rate controller's. The caps announce 60 frames per
// second so the encoder's own rate control plans for it; the frames keep
// their own timestamps.
constexpr int kMaximumFramesPerSecond = 60;
// Frames a capture may deliver back to back after a pause.
constexpr int kFrameBurst = 2;
// The encoder's load is judged over windows of frame timestamps this long.
constexpr qint64 kScaleWindow = 1'000'000'000;
// Receivers ask for a key frame when they lose a picture; the periodic one
// is only a safety net for one whose report was lost. Every two seconds it
// was half the bytes of a small area changing at 60 frames a second.
constexpr int kKeyFrameInterval = 10 * kMaximumFramesPerSecond;
constexpr int kRateBufferMilliseconds = 250;
constexpr guint64 kReportInterval = 1'000'000'000;
// Key frames asked for closer together than this come from the same loss.
constexpr qint64 kKeyFrameRequestSpacing = 500;
// Probing starts once the latest packet took at most this much longer than
// the quickest, in microseconds.
constexpr qint64 kStandingBeforeProbing = 10'000;
// The connectivity checks' pacing (RFC 8445's Ta), at its lower bound.
constexpr guint kCheckPacingMilliseconds = 5;
// Quality-driven rate control (constant rate factor) under the bitrate ceiling.
constexpr int kQualityFactor = 23;
// Enough for 3840x2160 at 60 pictures a second.
constexpr int kMaximumEncoderThreads = 4;
// The receiver's WebRTC library reports the arrival of every packet numbered
// with this header extension, which the rate controller reads.
constexpr const char* kTransportWideUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr guint kTransportWideExtensionId = 1;
constexpr const char* kStreamIdentifier = "tessal-display";
constexpr const char* kTrackIdentifier = "display";
// Constrained baseline, level 3.1, as WebRTC libraries expect to see it offered.
constexpr const char* kH264Profile = "42e01f";

using CapsHandle = UniqueHandle<GstCaps, gst_caps_unref>;
using PadHandle = UniqueHandle<GstPad, gst_object_unref>;
using PromiseHandle = UniqueHandle<GstPromise, gst_promise_unref>;
using SdpHandle = UniqueHandle<GstSDPMessage, gst_sdp_message_free>;
using DescriptionHandle = UniqueHandle<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
using TextHandle = UniqueHandle<gchar, g_free>;
using ErrorHandle = UniqueHandle<GError, g_error_free>;

using PeerPointer = QPointer<WebRtcPeer>;

// Continues on the main thread, where the peer is checked before anything is
// touched. Safe from any thread: only the weak pointer is copied here. Work
// calls a handler through a copy, because the handler may end the cycle and
// with it this peer.
template <typename Work>
void onMainThread(const PeerPointer& peer, Work work)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [peer, work = std::move(work)]() mutable {
            if (peer)
                work(peer.data());
        },
        Qt::QueuedConnection);
}

void deletePeerPointer(gpointer data, GClosure*)
{
    delete static_cast<PeerPointer*>(data);
}

// A promise's completion together with the weak peer it reports to.
template <typename Done>
struct PendingReply {
    PeerPointer peer;
    Done done;
};

template <typename Done>
GstPromise* promiseFor(WebRtcPeer* peer, Done done, GstPromiseChangeFunc onReply)
{
    return gst_promise_new_with_change_func(onReply, new PendingReply<Done>{peer, std::move(done)},
                                            [](gpointer data) { delete static_cast<PendingReply<Done>*>(data); });
}

// The error a promise was answered with, if any.
std::optional<QString> promiseError(GstPromise* promise)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return QStringLiteral("The video negotiation was interrupted");
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error"))
        return std::nullopt;
    GError* rawError = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &rawError, nullptr);
    ErrorHandle error(rawError);
    return error ? QString::fromUtf8(error->message) : QStringLiteral("The video negotiation failed");
}

// Names the outgoing track (stream "tessal-display", track "display") and
// the H.264 profile: x264 sends constrained baseline, at a level that depends
// on the resolution, which level-asymmetry-allowed lets the client accept.
void describeOutgoingTrack(GstSDPMessage* sdp)
{
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        for (guint a = gst_sdp_media_attributes_len(media); a > 0; --a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a - 1);
            if (qstrcmp(attribute->key, "msid") == 0) {
                gst_sdp_media_remove_attribute(media, a - 1);
            } else if (qstrcmp(attribute->key, "fmtp") == 0 && std::strstr(attribute->value, "packetization-mode=1")
                       && !std::strstr(attribute->value, "profile-level-id")) {
                const QByteArray value = QByteArray(attribute->value) + ";profile-level-id=" + kH264Profile;
                GstSDPAttribute replacement;
                gst_sdp_attribute_set(&replacement, "fmtp", value.constData());
                gst_sdp_media_replace_attribute(media, a - 1, &replacement);
            }
        }
        const QByteArray value = QByteArray(kStreamIdentifier) + ' ' + kTrackIdentifier;
        gst_sdp_media_add_attribute(media, "msid", value.constData());
    }
}

// The frames' own clock, in the milliseconds the rate controller counts in.
qint64 monotonicMilliseconds()
{
    return ScreenPreview::monotonicNanoseconds() / 1'000'000;
}

bool hasElement(const char* factory)
{
    UniqueHandle<GstElementFactory, gst_object_unref> found(gst_element_factory_find(factory));
    return found != nullptr;
}

} // namespace

namespace {

std::atomic<bool> certificateMade = false;
// How often a peer waiting to be made ahead looks for the certificate.
constexpr std::chrono::milliseconds kCertificateLook{100};

} // namespace

void WebRtcPeer::prepare()
{
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        (void)QtConcurrent::run([] {
            gst_init(nullptr, nullptr);
            // The first DTLS element made in a process generates the shared certificate.
            if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
                gst_object_unref(dtls);
            // The pool thread may outlive OpenSSL's own clean-up at exit: its
            // random generators go now rather than leak then.
            OPENSSL_thread_stop();
            certificateMade = true;
        });
    });
}

void WebRtcPeer::whenPrepared(QObject* context, std::function<void()> ready)
{
    prepare();
    if (certificateMade) {
        ready();
        return;
    }
    QTimer::singleShot(kCertificateLook, context,
                       [context, ready = std::move(ready)]() mutable { whenPrepared(context, std::move(ready)); });
}

Result<std::unique_ptr<WebRtcPeer>> WebRtcPeer::create(const QHostAddress& gatherAddress, Handlers handlers,
                                                       RateControl control)
{
    gst_init(nullptr, nullptr);
    std::unique_ptr<WebRtcPeer> peer(new WebRtcPeer(std::move(handlers), control));
    if (Result<void> built = peer->build(gatherAddress); !built)
        return built.error();
    return peer;
}

WebRtcPeer::WebRtcPeer(Handlers handlers, RateControl control)
    : m_handlers(std::move(handlers)), m_control(control), m_rateLimit(kMaximumFramesPerSecond, kFrameBurst)
{
}

WebRtcPeer::~WebRtcPeer()
{
    if (!m_pipeline)
        return;
    // Stops every streaming thread before the elements go; reports still in
    // flight find this peer gone on the main thread.
    gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
}

Result<void> WebRtcPeer::build(const QHostAddress& gatherAddress)
{
    const bool h264 = hasElement("x264enc");
    m_pipeline.reset(gst_pipeline_new(nullptr));
    GstElement* profile = nullptr;
    GstElement*& payloader = m_payloader;
    const std::pair<GstElement**, const char*> parts[] = {
        {&m_source, "appsrc"},
        {&m_encoder, h264 ? "x264enc" : "vp8enc"},
        {&profile, "capsfilter"},
        {&payloader, h264 ? "rtph264pay" : "rtpvp8pay"},
        {&m_webrtc, "webrtcbin"},
    };
    // Each element joins the pipeline as soon as it exists, so the pipeline
    // frees the ones made before a missing one.
    for (const auto& [element, factory] : parts) {
        *element = gst_element_factory_make(factory, nullptr);
        if (!*element)
            return TessalError{QStringLiteral("The GStreamer element %1 is not installed").arg(QLatin1String(factory))};
        gst_bin_add(GST_BIN(m_pipeline.get()), *element);
    }

    // A live source that never holds more than two frames: when the encoder
    // falls behind, the oldest frame goes and its buffer returns to the pool.
    g_object_set(m_source, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes", guint64(0), "max-buffers",
                 guint64(2), nullptr);
    gst_util_set_object_arg(G_OBJECT(m_source), "leaky-type", "downstream");
    const qint64 startRate = m_encoderRate
                                 .aim(m_control == RateControl::adaptive ? m_encoderRate.controller().target()
                                                                         : RateController::kMaximumBitsPerSecond)
                                 .value();
    if (h264) {
        gst_util_set_object_arg(G_OBJECT(m_encoder), "tune", "zerolatency");
        gst_util_set_object_arg(G_OBJECT(m_encoder), "speed-preset", "ultrafast");
        gst_util_set_object_arg(G_OBJECT(m_encoder), "pass", "qual");
        // x264 splits each picture among its threads and wakes every one for
        // every picture: left to itself it takes one and a half per core,
        // which on a many-core machine costs more in waking than it gives.
        g_object_set(m_encoder, "threads", guint(std::clamp(QThread::idealThreadCount(), 1, kMaximumEncoderThreads)),
                     nullptr);
        // A short rate buffer: no frame, a key frame included, may take much
        // more than a quarter second of the target, which a path's queue holds.
        g_object_set(m_encoder, "vbv-buf-capacity", guint(kRateBufferMilliseconds), nullptr);
        g_object_set(m_encoder, "quantizer", guint(kQualityFactor), "key-int-max", guint(kKeyFrameInterval), nullptr);
        // The client's WebRTC library accepts constrained baseline only.
        CapsHandle caps(gst_caps_from_string("video/x-h264,profile=constrained-baseline"));
        g_object_set(profile, "caps", caps.get(), nullptr);
        // x264 repeats the parameter sets before every key frame itself; the
        // payloader's own repetition (config-interval -1) leaves openh264
        // unable to decode anything.
        gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    } else {
        g_object_set(m_encoder, "deadline", gint64(1), "keyframe-max-dist", kKeyFrameInterval, nullptr);
    }
    setEncoderBitrate(startRate);
    g_object_set(payloader, "pt", guint(kPayloadType), nullptr);
    gst_util_set_object_arg(G_OBJECT(m_webrtc), "bundle-policy", "max-bundle");

    if (!gst_element_link_many(m_source, m_encoder, profile, payloader, nullptr))
        return TessalError{QStringLiteral("The video encoder could not be linked")};

    m_encoderLoad = EncoderLoad::watch(m_encoder);
    if (m_control == RateControl::adaptive)
        m_pathProbe = std::make_unique<PathProbe>(m_webrtc, payloader,
                                                  [peer = PeerPointer(this)](std::vector<ReportedPacket> packets) {
                                                      onMainThread(peer, [packets = std::move(packets)](WebRtcPeer* self) {
                                                          self->takeReportedPackets(packets);
                                                      });
                                                  });
    PadHandle encoded(gst_element_get_static_pad(m_encoder, "src"));

    // A receiver's picture-loss or full-intra request reaches the encoder as
    // an upstream force-key-unit event, which the encoder handles itself. A
    // receiver that lost a packet asks again until the key frame arrives, and
    // every key frame is large: one per spacing is enough, the rest go.
    struct KeyFrameRequests {
        PeerPointer peer;
        std::atomic<qint64> lastPassed = std::numeric_limits<qint64>::min() / 2;
    };
    gst_pad_add_probe(
        encoded.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            if (!gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
                return GST_PAD_PROBE_OK;
            auto& requests = *static_cast<KeyFrameRequests*>(data);
            const qint64 now = monotonicMilliseconds();
            if (now - requests.lastPassed.load() < kKeyFrameRequestSpacing)
                return GST_PAD_PROBE_DROP;
            requests.lastPassed = now;
            onMainThread(requests.peer, [](WebRtcPeer* peer) {
                if (auto report = peer->m_handlers.keyFrameRequested)
                    report();
            });
            return GST_PAD_PROBE_OK;
        },
        new KeyFrameRequests{PeerPointer(this)}, [](gpointer data) { delete static_cast<KeyFrameRequests*>(data); });

    // ICE: UDP only, no UPnP, host candidates on the one address we listen on,
    // all set before any description exists.
    UniqueHandle<GstWebRTCICE, gst_object_unref> ice;
    g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
    g_object_set(ice.get(), "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    UniqueHandle<NiceAgent, g_object_unref> agent;
    g_object_get(ice.get(), "agent", &agent, nullptr);
    // keepalive-conncheck lets a vanished client end the connection as failed.
    // The checks are paced at the shortest interval ICE allows: with one
    // local candidate there are only a few pairs, and each step of a check
    // and its nomination otherwise waits the library's 20 ms.
    g_object_set(agent.get(), "upnp", FALSE, "keepalive-conncheck", TRUE, "stun-pacing-timer", kCheckPacingMilliseconds,
                 nullptr);
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, gatherAddress.toString().toUtf8().constData())
        || !nice_agent_add_local_address(agent.get(), &address))
        return TessalError{QStringLiteral("The video address is not usable")};

    // One send-only video line, offered as the encoder produces it.
    PadHandle sink(gst_element_request_pad_simple(m_webrtc, "sink_%u"));
    PadHandle payloaded(gst_element_get_static_pad(payloader, "src"));
    if (!sink || gst_pad_link(payloaded.get(), sink.get()) != GST_PAD_LINK_OK)
        return TessalError{QStringLiteral("The video line could not be linked")};
    UniqueHandle<GstWebRTCRTPTransceiver, gst_object_unref> transceiver;
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    // No profile-level-id here: the payloader's caps carry the level x264
    // picks for the resolution, and a fixed one would refuse them. The offer
    // names the profile instead (withH264Profile).
    const QByteArray codec = h264 ? QByteArrayLiteral("encoding-name=H264,packetization-mode=(string)1,"
                                                      "level-asymmetry-allowed=(string)1")
                                  : QByteArrayLiteral("encoding-name=VP8");
    offerTransportFeedback(payloader);
    CapsHandle preferences(gst_caps_from_string(
        QByteArray("application/x-rtp,media=video,clock-rate=90000,payload=" + QByteArray::number(kPayloadType) + ","
                   + codec + ",extmap-" + QByteArray::number(kTransportWideExtensionId) + "=(string)"
                   + kTransportWideUri)
            .constData()));
    // do-nack keeps sent packets for retransmission: a lost packet costs a
    // round trip instead of the frames up to the next key frame.
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 preferences.get(), "do-nack", TRUE, nullptr);

    connectLibrarySignals();
    if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return TessalError{QStringLiteral("The video pipeline did not start")};
    return {};
}

void WebRtcPeer::connectLibrarySignals()
{
    const auto connect = [this](const char* name, auto callback) {
        g_signal_connect_data(m_webrtc, name, G_CALLBACK(+callback), new PeerPointer(this), deletePeerPointer,
                              GConnectFlags(0));
    };
    connect("on-negotiation-needed", [](GstElement*, gpointer data) {
        onMainThread(*static_cast<PeerPointer*>(data), [](WebRtcPeer* peer) { peer->onNegotiationNeeded(); });
    });
    connect("on-ice-candidate", [](GstElement*, guint mediaLineIndex, gchar* candidate, gpointer data) {
        onMainThread(*static_cast<PeerPointer*>(data),
                     [index = int(mediaLineIndex), text = QString::fromUtf8(candidate)](WebRtcPeer* peer) {
                         if (auto report = peer->m_handlers.localCandidate)
                             report(index, text);
                     });
    });
    connect("notify::connection-state", [](GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        onMainThread(*static_cast<PeerPointer*>(data), [state](WebRtcPeer* peer) {
            if (auto report = peer->m_handlers.connectionState)
                report(ConnectionState(state));
        });
    });
    // The video needs no data channel; one the client opens is closed at once.
    connect("on-data-channel", [](GstElement*, GstWebRTCDataChannel* channel, gpointer) {
        gst_webrtc_data_channel_close(channel);
    });

    UniqueHandle<GstBus, gst_object_unref> bus(gst_pipeline_get_bus(GST_PIPELINE(m_pipeline.get())));
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* message, gpointer data) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* rawError = nullptr;
                gst_message_parse_error(message, &rawError, nullptr);
                ErrorHandle error(rawError);
                onMainThread(*static_cast<PeerPointer*>(data),
                             [text = QString::fromUtf8(error->message)](WebRtcPeer* peer) {
                                 if (auto report = peer->m_handlers.pipelineError)
                                     report(text);
                             });
            }
            // A dropped message is the handler's to free; each one holds its
            // element, so leaving them would keep the whole pipeline alive.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        new PeerPointer(this), [](gpointer data) { delete static_cast<PeerPointer*>(data); });
}

void WebRtcPeer::onNegotiationNeeded()
{
    if (m_negotiationReported)
        return;
    m_negotiationReported = true;
    if (auto report = m_handlers.negotiationNeeded)
        report();
}

void WebRtcPeer::createOffer(std::function<void(const Result<QString>& offer)> done)
{
    using Done = std::function<void(const Result<QString>&)>;
    GstPromise* promise = promiseFor(this, std::move(done), [](GstPromise* promise, gpointer data) {
        auto* pending = static_cast<PendingReply<Done>*>(data);
        Result<QString> offer = TessalError{QStringLiteral("Missing video description")};
        if (std::optional<QString> error = promiseError(promise)) {
            offer = TessalError{*error};
        } else {
            GstWebRTCSessionDescription* description = nullptr;
            gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                              &description, nullptr);
            DescriptionHandle owned(description);
            if (owned) {
                describeOutgoingTrack(owned->sdp);
                TextHandle text(gst_sdp_message_as_text(owned->sdp));
                offer = QString::fromUtf8(text.get());
            }
        }
        onMainThread(pending->peer, [offer, done = pending->done](WebRtcPeer* peer) {
            if (!offer) {
                done(offer);
                return;
            }
            peer->applyLocalOffer(offer.value(), done);
        });
    });
    g_signal_emit_by_name(m_webrtc, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
}

void WebRtcPeer::applyLocalOffer(const QString& sdp, std::function<void(const Result<QString>& offer)> done)
{
    applyDescription(GST_WEBRTC_SDP_TYPE_OFFER, sdp, [sdp, done](const Result<void>& applied) {
        if (!applied)
            done(applied.error());
        else
            done(sdp);
    });
}

void WebRtcPeer::applyAnswer(const QString& sdp, std::function<void(const Result<void>& applied)> done)
{
    applyDescription(GST_WEBRTC_SDP_TYPE_ANSWER, sdp, [this, done = std::move(done)](const Result<void>& applied) {
        if (applied && m_control == RateControl::adaptive)
            watchReceiverReports();
        done(applied);
    });
}

void WebRtcPeer::offerTransportFeedback(GstElement* payloader)
{
    UniqueHandle<GstRTPHeaderExtension, gst_object_unref> extension(
        gst_rtp_header_extension_create_from_uri(kTransportWideUri));
    if (!extension)
        return;
    gst_rtp_header_extension_set_id(extension.get(), kTransportWideExtensionId);
    g_signal_emit_by_name(payloader, "add-extension", extension.get());
}

// The receiver's reports reach the RTP session on its RTCP thread: receiver
// reports (loss and, with our sender reports, the round trip) and, when the
// answer took the header extension, transport-wide feedback every few tens
// of milliseconds. Both continue on the main thread.
void WebRtcPeer::watchReceiverReports()
{
    if (m_watchingReports)
        return;
    UniqueHandle<GstElement, gst_object_unref> rtpbin(gst_bin_get_by_name(GST_BIN(m_webrtc), "rtpbin"));
    if (!rtpbin)
        return;
    m_watchingReports = true;
    const auto onActive = +[](GstElement*, guint session, guint, gpointer data) {
        if (session == 0)
            onMainThread(*static_cast<PeerPointer*>(data), [](WebRtcPeer* peer) { peer->readReceiverReport(); });
    };
    g_signal_connect_data(rtpbin.get(), "on-ssrc-active", G_CALLBACK(onActive), new PeerPointer(this),
                          deletePeerPointer, GConnectFlags(0));
    UniqueHandle<GstElement, gst_object_unref> session;
    g_signal_emit_by_name(rtpbin.get(), "get-session", 0U, &session);
    if (!session)
        return;
    // A round trip needs a fresh sender report: one a second, as WebRTC
    // senders do, instead of the library's one in five.
    g_object_set(session.get(), "rtcp-min-interval", guint64(kReportInterval), nullptr);
    const auto onTransportFeedback = +[](GstElement* session, GParamSpec*, gpointer data) {
        GstStructure* rawStats = nullptr;
        g_object_get(session, "twcc-stats", &rawStats, nullptr);
        UniqueHandle<GstStructure, gst_structure_free> stats(rawStats);
        guint sent = 0;
        guint received = 0;
        guint packetsReceived = 0;
        double lossPercent = 0;
        if (!stats
            || !gst_structure_get(stats.get(), "bitrate-sent", G_TYPE_UINT, &sent, "bitrate-recv", G_TYPE_UINT,
                                  &received, "packets-recv", G_TYPE_UINT, &packetsReceived, "packet-loss-pct",
                                  G_TYPE_DOUBLE, &lossPercent, nullptr)
            || packetsReceived == 0)
            return;
        EncoderRate::Report report;
        // Taken here: the main thread may pick several up at once.
        report.at = monotonicMilliseconds();
        report.lossFraction = std::clamp(lossPercent / 100, 0.0, 1.0);
        report.sentBitsPerSecond = sent;
        report.receivedBitsPerSecond = received;
        onMainThread(*static_cast<PeerPointer*>(data),
                     [report](WebRtcPeer* peer) { peer->takeFeedback(report); });
    };
    g_signal_connect_data(session.get(), "notify::twcc-stats", G_CALLBACK(onTransportFeedback), new PeerPointer(this),
                          deletePeerPointer, GConnectFlags(0));
}

// The report block the receiver last sent, read from its source's statistics
// when its RTCP arrived: about the video (loss and round trip) or about the
// retransmissions (their loss means nothing here; the round trip holds).
// Each block is taken once, whatever else the RTCP packet held.
void WebRtcPeer::readReceiverReport()
{
    UniqueHandle<GstElement, gst_object_unref> rtpbin(gst_bin_get_by_name(GST_BIN(m_webrtc), "rtpbin"));
    UniqueHandle<GObject, g_object_unref> session;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0U, &session);
    if (!session)
        return;
    GstStructure* rawStats = nullptr;
    g_object_get(session.get(), "stats", &rawStats, nullptr);
    UniqueHandle<GstStructure, gst_structure_free> stats(rawStats);
    guint videoSource = 0;
    {
        GstStructure* rawPayloaded = nullptr;
        g_object_get(m_payloader, "stats", &rawPayloaded, nullptr);
        UniqueHandle<GstStructure, gst_structure_free> payloaded(rawPayloaded);
        if (!payloaded || !gst_structure_get_uint(payloaded.get(), "ssrc", &videoSource))
            return;
    }
    const GValue* sources = stats ? gst_structure_get_value(stats.get(), "source-stats") : nullptr;
    // The library still hands its sources over as the deprecated GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!sources || !G_VALUE_HOLDS(sources, g_value_array_get_type()))
        return;
    const GValueArray* array = static_cast<GValueArray*>(g_value_get_boxed(sources));
    const auto each = [array](const auto& visit) {
        for (guint i = 0; array && i < array->n_values; ++i) {
            if (const GstStructure* source
                = gst_value_get_structure(g_value_array_get_nth(const_cast<GValueArray*>(array), i)))
                visit(source);
        }
    };
    G_GNUC_END_IGNORE_DEPRECATIONS
    QList<guint> ours;
    each([&ours](const GstStructure* source) {
        gboolean internal = FALSE;
        gboolean sending = FALSE;
        guint ssrc = 0;
        if (gst_structure_get(source, "internal", G_TYPE_BOOLEAN, &internal, "is-sender", G_TYPE_BOOLEAN, &sending,
                              "ssrc", G_TYPE_UINT, &ssrc, nullptr)
            && internal && sending)
            ours.append(ssrc);
    });
    each([&](const GstStructure* source) {
        gboolean haveReport = FALSE;
        guint reportedSource = 0;
        guint fractionLost = 0;
        guint roundTrip = 0;
        guint sequence = 0;
        guint delay = 0;
        if (!gst_structure_get(source, "have-rb", G_TYPE_BOOLEAN, &haveReport, "rb-ssrc", G_TYPE_UINT,
                               &reportedSource, "rb-fractionlost", G_TYPE_UINT, &fractionLost, "rb-round-trip",
                               G_TYPE_UINT, &roundTrip, "rb-exthighestseq", G_TYPE_UINT, &sequence, "rb-dlsr",
                               G_TYPE_UINT, &delay, nullptr)
            || !haveReport || !ours.contains(reportedSource))
            return;
        // A new block acknowledges more packets or was sent at another delay
        // after our last sender report.
        const quint64 identity = quint64(sequence) << 32 | delay;
        if (m_lastReports.contains(reportedSource) && m_lastReports.value(reportedSource) == identity)
            return;
        m_lastReports.insert(reportedSource, identity);
        EncoderRate::Report report;
        report.at = monotonicMilliseconds();
        // A fraction of 256ths; a round trip in 65536ths of a second, 0 until
        // the receiver has seen a sender report.
        if (reportedSource == videoSource)
            report.lossFraction = double(fractionLost) / 256;
        if (roundTrip > 0)
            report.roundTripMilliseconds = qint64(roundTrip) * 1000 / 65536;
        takeFeedback(report);
    });
}

void WebRtcPeer::takeFeedback(EncoderRate::Report report)
{
    // The queue's growth since the last transport-wide feedback, from the
    // per-packet feedback that came with it.
    if (report.sentBitsPerSecond) {
        report.delayGrowthMicroseconds = m_queueGrowth;
        m_queueGrowth.reset();
    }
    if (const std::optional<qint64> rate = m_encoderRate.take(report, m_encoderLoad->totals().bytes))
        setEncoderBitrate(*rate);
    if (m_pathProbe && m_pathProbe->overdue()) {
        m_pathProbe->giveUp();
        m_encoderRate.stopProbing();
    }
}

void WebRtcPeer::takeReportedPackets(const std::vector<ReportedPacket>& packets)
{
    if (const std::optional<qint64> growth = m_queueDelay.take(packets))
        m_queueGrowth = m_queueGrowth.value_or(0) + *growth;
    // The start's pictures arrived whole and left no queue behind: probing
    // may begin, without waiting for the library's rates, which need a
    // window of feedback first.
    if (std::all_of(packets.begin(), packets.end(), [](const ReportedPacket& packet) { return packet.arrivedAt; })
        && m_queueDelay.standing().value_or(kStandingBeforeProbing) < kStandingBeforeProbing) {
        m_encoderRate.startProbing();
        probeWhenWanted();
    }
    if (!m_pathProbe->running())
        return;
    const std::optional<ProbeCluster::Outcome> outcome = m_pathProbe->take(packets);
    if (m_pathProbe->running())
        return;
    // A cluster too small to tell ends the probing as well.
    if (!outcome) {
        m_encoderRate.stopProbing();
        return;
    }
    if (const std::optional<qint64> rate = m_encoderRate.takeProbe(monotonicMilliseconds(), *outcome))
        setEncoderBitrate(*rate);
    probeWhenWanted();
}

void WebRtcPeer::probeWhenWanted()
{
    const std::optional<qint64> rate = m_encoderRate.controller().probeRate();
    if (m_pathProbe && rate && !m_pathProbe->running() && !m_pathProbe->start(*rate))
        m_encoderRate.stopProbing();
}

void WebRtcPeer::setEncoderBitrate(qint64 bitsPerSecond)
{
    // x264 takes kilobits per second and applies a change at the next frame.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(m_encoder), "target-bitrate"))
        g_object_set(m_encoder, "target-bitrate", gint(bitsPerSecond), nullptr);
    else
        g_object_set(m_encoder, "bitrate", guint(bitsPerSecond / 1000), nullptr);
}

void WebRtcPeer::applyDescription(GstWebRTCSDPType type, const QString& sdp,
                                  std::function<void(const Result<void>& applied)> done)
{
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    if (!message) {
        done(TessalError{QStringLiteral("The video description could not be read")});
        return;
    }
    DescriptionHandle description(gst_webrtc_session_description_new(type, message));
    using Done = std::function<void(const Result<void>&)>;
    GstPromise* promise = promiseFor(this, std::move(done), [](GstPromise* promise, gpointer data) {
        auto* pending = static_cast<PendingReply<Done>*>(data);
        std::optional<QString> error = promiseError(promise);
        onMainThread(pending->peer, [error, done = pending->done](WebRtcPeer*) {
            if (error)
                done(TessalError{*error});
            else
                done({});
        });
    });
    g_signal_emit_by_name(m_webrtc, type == GST_WEBRTC_SDP_TYPE_OFFER ? "set-local-description" : "set-remote-description",
                          description.get(), promise);
    gst_promise_unref(promise);
}

void WebRtcPeer::addRemoteCandidate(int mediaLineIndex, const QString& candidate)
{
    g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(mediaLineIndex), candidate.toUtf8().constData());
}

void WebRtcPeer::updateSourceCaps(const Nv12Buffer& buffer)
{
    if (buffer.width() == m_capsWidth && buffer.height() == m_capsHeight)
        return;
    m_capsWidth = buffer.width();
    m_capsHeight = buffer.height();
    CapsHandle caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT,
                                        m_capsWidth, "height", G_TYPE_INT, m_capsHeight, "framerate",
                                        GST_TYPE_FRACTION, kMaximumFramesPerSecond, 1, nullptr));
    gst_app_src_set_caps(GST_APP_SRC(m_source), caps.get());
}

void WebRtcPeer::setEncoderHoldBack(std::chrono::microseconds perMegapixel)
{
    m_encoderLoad->setHoldBack(perMegapixel);
}

void WebRtcPeer::judgeEncoderLoad(qint64 timestamp, QSize display)
{
    if (!m_windowStart) {
        m_windowStart = timestamp;
        return;
    }
    if (timestamp - *m_windowStart < kScaleWindow)
        return;
    const EncoderLoad::Totals totals = m_encoderLoad->totals();
    StreamScale::Load load;
    load.framesOffered = m_pushedFrames - m_windowTotals.pushed;
    load.framesEncoded = totals.frames - m_windowTotals.encoder.frames;
    if (const qint64 timed = totals.timedFrames - m_windowTotals.encoder.timedFrames; timed > 0)
        load.encodeMilliseconds
            = double(totals.encodeNanoseconds - m_windowTotals.encoder.encodeNanoseconds) / double(timed) / 1e6;
    m_scale.update(display, load);
    m_windowStart = timestamp;
    m_windowTotals = {m_pushedFrames, totals};
}

bool WebRtcPeer::pushFrame(const CapturedVideoFrame& frame)
{
    if (!m_rateLimit.admit(frame.timestamp))
        return false;
    const QSize display(frame.buffer->width(), frame.buffer->height());
    judgeEncoderLoad(frame.timestamp, display);
    ++m_pushedFrames;
    std::shared_ptr<const Nv12Buffer> shared = frame.buffer;
    if (const QSize size = m_scale.size(display); size != display) {
        shared = m_scaler.scale(*frame.buffer, size);
        // Offered and not encoded: the encoder is behind with the last ones.
        if (!shared)
            return true;
    }
    const Nv12Buffer& picture = *shared;
    // A new size makes the encoder start again with a key frame.
    updateSourceCaps(picture);
    // The pipeline holds its own reference to the shared buffer until it
    // releases the wrapping, on whatever thread that happens.
    auto* reference = new std::shared_ptr<const Nv12Buffer>(std::move(shared));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<quint8*>(picture.data()), gsize(picture.size()), 0,
        gsize(picture.size()), reference,
        [](gpointer data) { delete static_cast<std::shared_ptr<const Nv12Buffer>*>(data); });
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, gsize(picture.uvOffset())};
    gint strides[GST_VIDEO_MAX_PLANES] = {picture.yStride(), picture.uvStride()};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12, guint(picture.width()),
                                   guint(picture.height()), 2, offsets, strides);
    // Frame timestamps and the pipeline's system clock both count the
    // monotonic clock, so running time is the distance from the base time.
    const GstClockTime baseTime = gst_element_get_base_time(m_pipeline.get());
    const auto timestamp = GstClockTime(frame.timestamp);
    GST_BUFFER_PTS(buffer) = timestamp > baseTime ? timestamp - baseTime : 0;
    gst_app_src_push_buffer(GST_APP_SRC(m_source), buffer);
    return true;
}

void WebRtcPeer::requestStatistics(std::function<void(const PeerStatistics& statistics)> done)
{
    using Done = std::function<void(const PeerStatistics&)>;
    GstPromise* promise = promiseFor(this, std::move(done), [](GstPromise* promise, gpointer data) {
        auto* pending = static_cast<PendingReply<Done>*>(data);
        std::optional<double> roundTrip;
        if (!promiseError(promise)) {
            gst_structure_foreach(
                gst_promise_get_reply(promise),
                [](GQuark, const GValue* value, gpointer found) {
                    if (!GST_VALUE_HOLDS_STRUCTURE(value))
                        return gboolean(TRUE);
                    const GstStructure* entry = gst_value_get_structure(value);
                    GstWebRTCStatsType type{};
                    double seconds = 0;
                    if (gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)
                        && type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP
                        && gst_structure_get_double(entry, "round-trip-time", &seconds))
                        *static_cast<std::optional<double>*>(found) = seconds;
                    return gboolean(TRUE);
                },
                &roundTrip);
        }
        onMainThread(pending->peer, [roundTrip, done = pending->done](WebRtcPeer* peer) {
            PeerStatistics statistics;
            statistics.encodedFrames = peer->m_encoderLoad->totals().frames;
            statistics.reducedForEncoder = peer->m_scale.reduced();
            statistics.pushedFrames = peer->m_pushedFrames;
            statistics.bandwidthLimited = peer->m_control == RateControl::adaptive
                && peer->m_encoderRate.controller().limiting();
            PadHandle raw(gst_element_get_static_pad(peer->m_encoder, "sink"));
            CapsHandle caps(gst_pad_get_current_caps(raw.get()));
            GstVideoInfo info;
            if (caps && gst_video_info_from_caps(&info, caps.get())) {
                statistics.width = GST_VIDEO_INFO_WIDTH(&info);
                statistics.height = GST_VIDEO_INFO_HEIGHT(&info);
            }
            statistics.roundTripSeconds = roundTrip;
            done(statistics);
        });
    });
    g_signal_emit_by_name(m_webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}
