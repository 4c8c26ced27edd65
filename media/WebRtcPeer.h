#pragma once

#include "common/Result.h"
#include "common/UniqueHandle.h"
#include "media/CapturedVideoFrame.h"
#include "media/EncoderLoad.h"
#include "media/EncoderRate.h"
#include "media/FrameRateLimit.h"
#include "media/FrameScaler.h"
#include "media/PathProbe.h"
#include "media/QueueDelay.h"
#include "media/StreamScale.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSize>
#include <QString>

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// What one statistics request found out about the outgoing video.
struct PeerStatistics {
    // Frames that left the encoder since the peer was made.
    qint64 encodedFrames = 0;
    // Size of the raw video the encoder negotiated, 0 before the first frame.
    qint64 width = 0;
    qint64 height = 0;
    std::optional<double> roundTripSeconds;
    // Frames handed to the encoder since the peer was made; more of them
    // than encoded means the encoder cannot keep up.
    qint64 pushedFrames = 0;
    // The rate controller holds the encoder below what it would send.
    bool bandwidthLimited = false;
    // The stream is smaller than the display: the encoder could not keep up.
    bool reducedForEncoder = false;
};

// One send-only WebRTC peer connection on GStreamer: appsrc (NV12) → H.264
// encoder (VP8 when no H.264 encoder is installed) → RTP payloader →
// webrtcbin, gathering UDP host candidates on one address only, with no STUN
// or TURN server, one bundled video line and no data channel.
//
// Main thread only. Every report of the library arrives on a GStreamer thread,
// is copied and handed to the main thread, and is dropped there if this peer
// is gone by then; handlers and completions therefore run on the main thread
// and never after the peer is destroyed. Owns its pipeline; destroying the
// peer stops it.
class WebRtcPeer : public QObject {
    Q_OBJECT

public:
    // GstWebRTCPeerConnectionState values, which match the ones the session
    // acts on.
    enum class ConnectionState { fresh = 0, connecting = 1, connected = 2, disconnected = 3, failed = 4, closed = 5 };
    // Adaptive follows the receiver's reports; fixed keeps the encoder at its
    // ceiling whatever the path, for comparing the two.
    enum class RateControl { adaptive, fixed };

    struct Handlers {
        // The first negotiation-needed report of this peer; later ones are not
        // passed on because a cycle never renegotiates.
        std::function<void()> negotiationNeeded;
        std::function<void(int mediaLineIndex, const QString& candidate)> localCandidate;
        std::function<void(ConnectionState state)> connectionState;
        // The pipeline stopped with an error.
        std::function<void(const QString& description)> pipelineError;
        // The receiver asked for a key frame (a picture-loss or full-intra
        // request). The encoder makes the next frame one; on a still screen
        // there is no next frame until one is pushed.
        std::function<void()> keyFrameRequested;
    };

    // Makes the DTLS certificate that every peer of this process shares, on
    // a worker thread: generating its key takes about a second, which the
    // first client would otherwise wait for. Safe to call more than once.
    static void prepare();
    // Runs `ready` on `context`'s thread once that certificate exists: a peer
    // made before then waits for it on the thread that makes it.
    static void whenPrepared(QObject* context, std::function<void()> ready);
    // Fails when a needed element is missing or the pipeline does not start.
    static Result<std::unique_ptr<WebRtcPeer>> create(const QHostAddress& gatherAddress, Handlers handlers,
                                                      RateControl control = RateControl::adaptive);
    ~WebRtcPeer() override;

    // Makes the offer and applies it as the local description; yields its SDP text.
    void createOffer(std::function<void(const Result<QString>& offer)> done);
    // Applies the client's answer.
    void applyAnswer(const QString& sdp, std::function<void(const Result<void>& applied)> done);
    // webrtcbin 1.22 reports no outcome for a remote candidate.
    void addRemoteCandidate(int mediaLineIndex, const QString& candidate);
    // Wraps the frame's buffer without copying (or a smaller copy, while
    // the encoder cannot keep up at the display's size); the buffer is
    // released when the pipeline lets go of it. Frames beyond 60 per second
    // are dropped; true when the frame was offered to the encoder.
    bool pushFrame(const CapturedVideoFrame& frame);
    // A test setting: holds every picture back before the encoder by this
    // much per million pixels.
    void setEncoderHoldBack(std::chrono::microseconds perMegapixel);
    void requestStatistics(std::function<void(const PeerStatistics& statistics)> done);

private:
    using ElementHandle = UniqueHandle<GstElement, gst_object_unref>;

    WebRtcPeer(Handlers handlers, RateControl control);
    Result<void> build(const QHostAddress& gatherAddress);
    void offerTransportFeedback(GstElement* payloader);
    void watchReceiverReports();
    void readReceiverReport();
    void takeFeedback(EncoderRate::Report report);
    // Per-packet feedback: judges the running probe cluster.
    void takeReportedPackets(const std::vector<ReportedPacket>& packets);
    // Sends the next probe cluster when the rate controller wants one.
    void probeWhenWanted();
    void setEncoderBitrate(qint64 bitsPerSecond);
    void connectLibrarySignals();
    void onNegotiationNeeded();
    void applyLocalOffer(const QString& sdp, std::function<void(const Result<QString>& offer)> done);
    void applyDescription(GstWebRTCSDPType type, const QString& sdp,
                          std::function<void(const Result<void>& applied)> done);
    void updateSourceCaps(const Nv12Buffer& buffer);
    // Once a window: what the encoder did decides the size of what follows.
    void judgeEncoderLoad(qint64 timestamp, QSize display);

    Handlers m_handlers;
    ElementHandle m_pipeline;
    // Borrowed from the pipeline, which keeps them alive.
    GstElement* m_source = nullptr;
    GstElement* m_encoder = nullptr;
    GstElement* m_webrtc = nullptr;
    GstElement* m_payloader = nullptr;
    bool m_negotiationReported = false;
    RateControl m_control;
    EncoderRate m_encoderRate;
    bool m_watchingReports = false;
    // The last report block taken for each of our streams (the video and its
    // retransmissions): the highest sequence number it acknowledges and its
    // delay since our last sender report.
    QHash<guint, quint64> m_lastReports;
    qint64 m_pushedFrames = 0;
    FrameRateLimit m_rateLimit;
    int m_capsWidth = 0;
    int m_capsHeight = 0;
    std::shared_ptr<EncoderLoad> m_encoderLoad = std::make_shared<EncoderLoad>();
    std::unique_ptr<PathProbe> m_pathProbe;
    QueueDelay m_queueDelay;
    std::optional<qint64> m_queueGrowth;
    StreamScale m_scale;
    FrameScaler m_scaler;
    // Where the current window of the encoder's load began, and the counts then.
    std::optional<qint64> m_windowStart;
    struct WindowTotals {
        qint64 pushed = 0;
        EncoderLoad::Totals encoder;
    } m_windowTotals;
};
