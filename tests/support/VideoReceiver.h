#pragma once

#include "session/SessionMessage.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>

// The client side of a video cycle for tests and benchmarks: a receiving
// webrtcbin that answers the host's offer, gathers only on 127.0.0.1, passes
// on only the candidates a client would (loopback host candidates), and
// decodes the H.264 it receives. Given a Tailscale-range address instead
// (a bench's network namespace), it gathers and passes on only that one.
//
// Created and driven on the main thread; answerReady and candidateReady are
// emitted there. onDecoded runs on the decoder's streaming thread.
class VideoReceiver : public QObject {
    Q_OBJECT

public:
    // Luma plane of one decoded picture.
    using DecodedHandler = std::function<void(const quint8* luma, int stride, int width, int height)>;

    // GStreamer's own default: the receiving jitter buffer holds packets this long.
    static constexpr std::chrono::milliseconds kDefaultJitterLatency{200};

    // A phone's WebRTC stack starts with a jitter buffer near zero; a
    // measurement of the host's latency gives a short one.
    explicit VideoReceiver(DecodedHandler onDecoded = {},
                           std::chrono::milliseconds jitterLatency = kDefaultJitterLatency,
                           const QHostAddress& gatherAddress = QHostAddress(QHostAddress::LocalHost));
    ~VideoReceiver() override;

    // Applies the host's offer and answers it.
    void takeOffer(const QString& sdp);
    void addCandidate(const SessionMessage& message);
    // Stops the receiver without telling the host, as a vanished client would.
    void vanish();

    qint64 framesDecoded() const;
    // Key frames among the received pictures.
    qint64 keyFramesReceived() const;
    // H.264 bytes received, of all pictures and of the key frames.
    qint64 receivedBytes() const;
    qint64 keyFrameBytes() const;
    // Asks the host for a key frame; false before the video arrived.
    bool requestKeyFrame();
    int decodedWidth() const;
    int decodedHeight() const;

Q_SIGNALS:
    void answerReady(const SessionMessage& answer);
    void candidateReady(const SessionMessage& candidate);

public:
    // What the streaming threads touch; they hold it as long as they need it.
    struct Shared;

private:
    static void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);

    GstElement* m_pipeline = nullptr;
    GstElement* m_webrtc = nullptr;
    std::shared_ptr<Shared> m_shared;
};
