#pragma once

#include "media/CapturedVideoFrame.h"
#include "platform/CaptureService.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// One display the user can choose, with its title for pickers.
struct DisplayChoice {
    Q_GADGET
    Q_PROPERTY(quint32 id MEMBER id)
    Q_PROPERTY(QString title MEMBER title)

public:
    quint32 id = 0;
    QString title;

    bool operator==(const DisplayChoice&) const = default;
};

// Captures one display: lists the displays that can be shared and remembers
// the chosen one, runs the capture stream of that display and hands every
// complete frame to onFrame, and keeps a preview image refreshed at most five
// times a second.
//
// Main thread only. Uses the capture service it is given, which must outlive
// it; owns the current stream and drops it when the stream ends. Every
// completion of the service checks that it still belongs to the current
// stream, so stop() and startCapture() may interleave freely.
class ScreenPreview : public QObject {
    Q_OBJECT
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QList<DisplayChoice> displays READ displays NOTIFY displaysChanged)
    Q_PROPERTY(bool isLoadingDisplays READ isLoadingDisplays NOTIFY isLoadingDisplaysChanged)
    Q_PROPERTY(QImage image READ image NOTIFY imageChanged)
    Q_PROPERTY(qint64 framesReceived READ framesReceived NOTIFY framesReceivedChanged)
    Q_PROPERTY(qint64 captureWidth READ captureWidth NOTIFY captureWidthChanged)
    Q_PROPERTY(qint64 captureHeight READ captureHeight NOTIFY captureHeightChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString consentNotice READ consentNotice NOTIFY consentNoticeChanged)
    Q_PROPERTY(quint32 selectedDisplayID READ selectedDisplayID WRITE setSelectedDisplayID NOTIFY
                   selectedDisplayIDChanged)
    Q_PROPERTY(bool canStart READ canStart NOTIFY canStartChanged)
    Q_PROPERTY(QSize previewSize READ previewSize WRITE setPreviewSize NOTIFY previewSizeChanged)

public:
    enum class Phase { idle, starting, running, stopping };
    Q_ENUM(Phase)

    using FrameHandler = std::function<void(const CapturedVideoFrame& frame)>;
    using FailureHandler = std::function<void(const QString& description)>;
    // The outcome of loadDisplays or startCapture. A completion runs exactly
    // once, always later from the event loop (never inside the call), and
    // not at all once the preview is destroyed. A failure carries the text
    // errorMessage holds at that moment, which is empty when nothing went
    // wrong that the user should see (a start ended by stop(), for one).
    using Completion = std::function<void(const Result<void>& outcome)>;
    // Nanoseconds of the monotonic clock.
    using Clock = std::function<qint64()>;

    explicit ScreenPreview(CaptureService& service, Clock clock = monotonicNanoseconds, QObject* parent = nullptr);
    ~ScreenPreview() override;

    static qint64 monotonicNanoseconds();

    Phase phase() const { return m_phase; }
    QList<DisplayChoice> displays() const { return m_displays; }
    bool isLoadingDisplays() const { return m_isLoadingDisplays; }
    // Empty when there is no preview.
    QImage image() const { return m_image; }
    qint64 framesReceived() const { return m_framesReceived; }
    qint64 captureWidth() const { return m_captureWidth; }
    qint64 captureHeight() const { return m_captureHeight; }
    // Empty when there is no problem to show.
    QString errorMessage() const { return m_errorMessage; }
    // While sharing waits for the user's answer to the desktop's question on
    // this computer, the text that says so; empty otherwise.
    QString consentNotice() const { return m_consentNotice; }
    // 0 means none. Changing it leaves a running stream alone.
    quint32 selectedDisplayID() const { return m_selectedDisplayID; }
    void setSelectedDisplayID(quint32 id);
    bool canStart() const { return m_canStart; }
    // The largest size the preview image is shown at; the image fits in it,
    // keeping its proportions. Empty (the default) means the capture's own
    // size, no larger than kLargestDefaultPreview: a preview nobody sized
    // (no window shows it) is a thumbnail, not a second copy of a 4K screen.
    static constexpr QSize kLargestDefaultPreview{640, 360};
    QSize previewSize() const { return m_previewSize; }
    void setPreviewSize(const QSize& size);
    // Where an image of `picture` size lands in `bounds`: the largest fit
    // keeping the proportions, never larger than the picture; `picture`
    // itself for empty bounds.
    static QSize fittedSize(const QSize& picture, const QSize& bounds);

    // Called for every accepted frame, before the preview is considered.
    void setOnFrame(FrameHandler handler) { m_onFrame = std::move(handler); }
    // Called only when the service ends the current stream by itself.
    void setOnFailure(FailureHandler handler) { m_onFailure = std::move(handler); }

    // Succeeds when a list of at least one display was loaded, and fails
    // otherwise: no permission, a failed enumeration, an empty list. A load
    // already running is joined. Outside idle the list stays as it is (it is
    // never reloaded under a stream): the completion succeeds when it holds a
    // display, without waiting for anything.
    void loadDisplays(Completion done = {});
    // Succeeds when the capture reaches `running` for this start. Fails when
    // the start does nothing (canStart does not hold, no permission, the
    // stream could not be made) and when the start fails, is stopped or the
    // stream ends before it runs. While starting, the completion waits for
    // that start; while running it succeeds at once; while stopping it fails.
    void startCapture(Completion done = {});
    void stop();
    // While starting or running: the stream's next grab delivers a complete
    // picture even of a still screen, for a viewer who has none yet.
    void requestFrame();

Q_SIGNALS:
    void phaseChanged();
    void displaysChanged();
    void isLoadingDisplaysChanged();
    void imageChanged();
    void framesReceivedChanged();
    void captureWidthChanged();
    void captureHeightChanged();
    void errorMessageChanged();
    void consentNoticeChanged();
    void selectedDisplayIDChanged();
    void canStartChanged();
    void previewSizeChanged();

private:
    // Runs `done` with the outcome from the event loop, unless this preview is gone by then.
    void complete(Completion done, const Result<void>& outcome);
    // Each completion of a load or start is taken from its list before the
    // phase or loading change is announced: an observer may begin the next one.
    void completeAll(std::vector<Completion>& waiting, const Result<void>& outcome);
    Result<void> failure() const { return TessalError{m_errorMessage}; }
    void finishLoading(const Result<QList<CaptureDisplay>>& result);
    void finishStart(const std::shared_ptr<CaptureStream>& stream, quint64 serial, const Result<void>& result);
    void accept(quint64 serial, const CaptureSample& sample);
    void serviceStopped(quint64 serial, const QString& description);
    bool isCurrent(quint64 serial) const { return m_captureStream && serial == m_streamSerial; }
    // Scales and converts on the render thread; the image is shown if its
    // stream is still the current one when it comes back.
    void renderPreview(quint64 serial, std::shared_ptr<const Nv12Buffer> buffer);

    void setPhase(Phase phase);
    void setDisplays(const QList<DisplayChoice>& displays);
    void setLoadingDisplays(bool loading);
    void setImage(const QImage& image);
    void setFramesReceived(qint64 count);
    void setCaptureSize(qint64 width, qint64 height);
    void setErrorMessage(const QString& message);
    void updateCanStart();

    CaptureService& m_service;
    Clock m_clock;

    Phase m_phase = Phase::idle;
    QList<DisplayChoice> m_displays;
    bool m_isLoadingDisplays = false;
    QImage m_image;
    qint64 m_framesReceived = 0;
    qint64 m_captureWidth = 0;
    qint64 m_captureHeight = 0;
    qint64 m_lastPreviewTime = 0;
    FrameHandler m_onFrame;
    FailureHandler m_onFailure;
    QString m_errorMessage;
    QString m_consentNotice;
    quint32 m_selectedDisplayID = 0;
    bool m_canStart = false;
    QSize m_previewSize;
    // One picture converts at a time, off the main thread.
    QThreadPool m_renderThread;
    bool m_renderInFlight = false;
    // The displays of the last successful enumeration.
    std::optional<QList<CaptureDisplay>> m_content;
    std::shared_ptr<CaptureStream> m_captureStream;
    // Completions waiting for the running load and for the start in progress.
    std::vector<Completion> m_loadWaiting;
    std::vector<Completion> m_startWaiting;
    // Tells the stream a completion was started for from any later one.
    quint64 m_streamSerial = 0;
};
