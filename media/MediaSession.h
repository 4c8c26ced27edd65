#pragma once

#include "media/CapturedVideoFrame.h"
#include "media/WebRtcPeer.h"
#include "session/SessionMessage.h"

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Carries the captured display to the client as one encrypted WebRTC video
// stream. This side always sends and always offers; each client display
// session is one start() … stop() cycle. Offer, answer and candidates travel
// as SessionMessages through sendSignal and handleSignal.
//
// Main thread only, and so are all callbacks. Owns the peer connection of the
// current cycle. Every asynchronous completion carries the token of the cycle
// that started it and does nothing once the token has changed.
class MediaSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(qint64 framesSubmitted READ framesSubmitted NOTIFY framesSubmittedChanged)
    Q_PROPERTY(std::optional<qint64> connectionMilliseconds READ connectionMilliseconds NOTIFY
                   connectionMillisecondsChanged)
    Q_PROPERTY(std::optional<qint64> roundTripMilliseconds READ roundTripMilliseconds NOTIFY
                   roundTripMillisecondsChanged)
    Q_PROPERTY(double encodedFramesPerSecond READ encodedFramesPerSecond NOTIFY encodedFramesPerSecondChanged)
    Q_PROPERTY(qint64 videoWidth READ videoWidth NOTIFY videoWidthChanged)
    Q_PROPERTY(qint64 videoHeight READ videoHeight NOTIFY videoHeightChanged)
    Q_PROPERTY(std::optional<QString> qualityLimitation READ qualityLimitation NOTIFY qualityLimitationChanged)

public:
    static constexpr std::chrono::milliseconds kDefaultConnectionTimeout{20'000};
    static constexpr std::chrono::milliseconds kStatisticsInterval{2'000};
    // A still screen sends nothing new; a receiver that gets no picture for
    // a while takes the stream for broken and asks for a key frame (a
    // browser after 3 s). The last picture goes out again this long after
    // the one before: an unchanged picture costs the encoder far less than a
    // key frame (about 20 ms of a core at 3840x2160, against a full picture
    // and its burst on the path).
    static constexpr std::chrono::milliseconds kStillRepeatInterval{1'500};

    explicit MediaSession(std::chrono::milliseconds connectionTimeout = kDefaultConnectionTimeout,
                          QObject* parent = nullptr);
    ~MediaSession() override;

    QString status() const { return m_status; }
    bool connected() const { return m_connected; }
    qint64 framesSubmitted() const { return m_framesSubmitted; }
    std::optional<qint64> connectionMilliseconds() const { return m_connectionMilliseconds; }
    std::optional<qint64> roundTripMilliseconds() const { return m_roundTripMilliseconds; }
    double encodedFramesPerSecond() const { return m_encodedFramesPerSecond; }
    qint64 videoWidth() const { return m_videoWidth; }
    qint64 videoHeight() const { return m_videoHeight; }
    // Why the outgoing video is below what the picture asks for, in the
    // WebRTC statistics' words: "bandwidth" (the rate controller holds the
    // encoder below what it would send), "cpu" (the encoder cannot keep up
    // with the frames) or "none"; absent until the first statistics.
    std::optional<QString> qualityLimitation() const { return m_qualityLimitation; }
    bool loopback() const { return m_loopback; }

    // Every outgoing "offer" and "ice" message.
    void setSendSignal(std::function<void(const SessionMessage& message)> send) { m_sendSignal = std::move(send); }
    // Once per cycle, when the video connects.
    void setOnConnected(std::function<void()> connected) { m_onConnected = std::move(connected); }
    // After every failure, with the text that is then in status.
    void setOnFailure(std::function<void(const QString& text)> failure) { m_onFailure = std::move(failure); }
    // The client needs a key frame: the next submitted frame becomes one, so
    // a frame must follow even when the screen is still.
    void setOnKeyFrameRequest(std::function<void()> request) { m_onKeyFrameRequest = std::move(request); }

    // How the next cycles set the encoder's bitrate; adaptive unless a bench
    // compares the two.
    void setRateControl(WebRtcPeer::RateControl control)
    {
        // A peer made ahead was made with the old one.
        if (control != m_rateControl)
            discardPrepared();
        m_rateControl = control;
    }
    // A test setting: every picture waits this long per million pixels
    // before the encoder, now and in the next cycles.
    void setEncoderHoldBack(std::chrono::microseconds perMegapixel);

    // Makes the next cycle's peer and its offer ahead of time, gathering on
    // the address the host listens on, so that a cycle started there sends
    // its offer at once. Replaces one made for another address; made once
    // the shared DTLS certificate exists.
    void prepare(const QHostAddress& listeningAddress);
    // Drops the peer made ahead, if any (the host stops listening there).
    void discardPrepared();
    // A peer made ahead waits with its offer.
    bool prepared() const { return m_prepared && m_prepared->offer; }
    // Begins a cycle gathering candidates on the address the host listens on;
    // 127.0.0.1 or ::1 means loopback mode. Takes the peer made ahead for
    // that address if there is one.
    void start(const QHostAddress& listeningAddress);
    // Ends the cycle; safe at any time.
    void stop();
    // Acts on "offer", "answer" and "ice"; ignores every other kind.
    void handleSignal(const SessionMessage& message);
    // The buffer is shared with the encoder, not copied. While the video
    // connects the latest frame waits and goes out the moment it does, so
    // that the first picture needs no capture after that; dropped outside a
    // cycle.
    void submitFrame(const CapturedVideoFrame& frame);

Q_SIGNALS:
    void statusChanged();
    void connectedChanged();
    void framesSubmittedChanged();
    void connectionMillisecondsChanged();
    void roundTripMillisecondsChanged();
    void encodedFramesPerSecondChanged();
    void videoWidthChanged();
    void videoHeightChanged();
    void qualityLimitationChanged();

private:
    struct PendingCandidate {
        int index;
        QString text;
    };

    // A peer made ahead: its offer and candidates wait for the cycle that takes it.
    struct Prepared {
        QUuid token;
        QHostAddress address;
        std::unique_ptr<WebRtcPeer> peer;
        std::optional<QString> offer;
        QList<PendingCandidate> candidates;
    };

    // The handlers of a peer made under `token`: the cycle's, or a peer made ahead's.
    WebRtcPeer::Handlers peerHandlers(const QUuid& token);
    Result<std::unique_ptr<WebRtcPeer>> makePeer(const QHostAddress& address, const QUuid& token);
    void makePrepared(const QHostAddress& address);
    bool isPrepared(const QUuid& token) const { return m_prepared && m_prepared->token == token; }
    void createOffer(const QUuid& token);
    void sendOffer(const QString& offer);
    void applyAnswer(const QString& sdp);
    void sendLocalCandidate(int index, const QString& candidate);
    void connectionStateChanged(WebRtcPeer::ConnectionState state);
    void pollStatistics();
    void repeatLastFrame();
    void applyStatistics(const PeerStatistics& statistics);
    void connectionTimedOut();
    // Ends the cycle: stop, status = text, onFailure(text).
    void fail(const QString& text);
    // Wraps a completion so it runs only while the cycle of `token` is
    // current, or the peer made ahead under it is still waiting to be taken.
    template <typename Function>
    auto forToken(const QUuid& token, Function function);
    // The same for the current cycle.
    template <typename Function>
    auto forThisCycle(Function function);

    void setStatus(const QString& status);
    void setConnected(bool connected);
    void setFramesSubmitted(qint64 count);
    void setConnectionMilliseconds(std::optional<qint64> milliseconds);
    void setRoundTripMilliseconds(std::optional<qint64> milliseconds);
    void setEncodedFramesPerSecond(double rate);
    void setVideoSize(qint64 width, qint64 height);
    void setQualityLimitation(const std::optional<QString>& limitation);

    std::chrono::milliseconds m_connectionTimeout;
    QString m_status;
    bool m_connected = false;
    qint64 m_framesSubmitted = 0;
    std::optional<qint64> m_connectionMilliseconds;
    std::optional<qint64> m_roundTripMilliseconds;
    double m_encodedFramesPerSecond = 0;
    qint64 m_videoWidth = 0;
    qint64 m_videoHeight = 0;
    QDateTime m_startedAt = QDateTime::currentDateTimeUtc();
    // The statistics poller; runs only while connected.
    QTimer m_statisticsTimer;
    // Sends the last picture again on a still screen; runs only while connected.
    QTimer m_stillRepeat;
    std::optional<CapturedVideoFrame> m_lastFrame;
    qint64 m_previousEncodedFrames = 0;
    qint64 m_previousPushedFrames = 0;
    std::optional<QString> m_qualityLimitation;
    WebRtcPeer::RateControl m_rateControl = WebRtcPeer::RateControl::adaptive;
    std::chrono::microseconds m_encoderHoldBack{0};
    std::chrono::steady_clock::time_point m_previousStatisticsTime;
    std::function<void(const SessionMessage&)> m_sendSignal;
    std::function<void()> m_onConnected;
    std::function<void(const QString&)> m_onFailure;
    std::function<void()> m_onKeyFrameRequest;
    std::unique_ptr<WebRtcPeer> m_peer;
    std::optional<Prepared> m_prepared;
    // This cycle's local candidates that came before its offer went out.
    QList<PendingCandidate> m_heldCandidates;
    bool m_offerSent = false;
    bool m_descriptionReceived = false;
    bool m_remoteDescriptionSet = false;
    QList<PendingCandidate> m_pendingCandidates;
    // The latest frame submitted while this cycle's video connects.
    std::optional<CapturedVideoFrame> m_heldFrame;
    // Candidates accepted this cycle, held or added.
    qsizetype m_candidatesTaken = 0;
    // The media identifiers of the offer this cycle sent, by media line index.
    QStringList m_localMediaIdentifiers;
    QUuid m_token = QUuid::createUuid();
    bool m_loopback = false;
};
