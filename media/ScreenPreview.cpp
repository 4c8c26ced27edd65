#include "media/ScreenPreview.h"

#include "common/ObservableProperty.h"
#include "common/PlatformTexts.h"
#include "media/CaptureSize.h"
#include "media/DisplayTitles.h"

#include <QCoreApplication>
#include <QPointer>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace {

// At most five preview pictures a second, whatever the capture rate.
constexpr qint64 kPreviewIntervalNs = 200'000'000;
constexpr int kMaximumFramesPerSecond = 60;
constexpr int kQueueDepth = 3;

const QString kNoDisplayMessage = QStringLiteral("No display is available. Headless capture is not supported yet.");
const QString kLoadFailedPrefix = QStringLiteral("Could not load displays: ");
const QString kStartFailedPrefix = QStringLiteral("Could not start preview: ");
const QString kStopFailedPrefix = QStringLiteral("The preview stopped with an error: ");
const QString kStoppedPrefix = QStringLiteral("Screen capture stopped: ");

} // namespace

ScreenPreview::ScreenPreview(CaptureService& service, Clock clock, QObject* parent)
    : QObject(parent)
    , m_service(service)
    , m_clock(std::move(clock))
{
    m_renderThread.setMaxThreadCount(1);
    m_service.setConsentHandler([self = QPointer(this)](bool waiting) {
        if (self)
            assignObservable(self.data(), self->m_consentNotice,
                             waiting ? PlatformTexts::sharingWaitsForAnswer() : QString(),
                             &ScreenPreview::consentNoticeChanged);
    });
}

// A stream still owned here is dropped without a stop: its destructor ends
// the capture. A picture still converting finishes first; its result, queued
// to this object, goes with it.
ScreenPreview::~ScreenPreview()
{
    m_service.setConsentHandler(nullptr);
    m_renderThread.waitForDone();
}

qint64 ScreenPreview::monotonicNanoseconds()
{
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock media pipelines use.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ScreenPreview::setSelectedDisplayID(quint32 id)
{
    if (assignObservable(this, m_selectedDisplayID, id, &ScreenPreview::selectedDisplayIDChanged))
        updateCanStart();
}

void ScreenPreview::complete(Completion done, const Result<void>& outcome)
{
    if (!done)
        return;
    // Posted to this object, so a destroyed preview takes the call with it.
    QMetaObject::invokeMethod(this, [done = std::move(done), outcome] { done(outcome); }, Qt::QueuedConnection);
}

void ScreenPreview::completeAll(std::vector<Completion>& waiting, const Result<void>& outcome)
{
    for (Completion& done : std::exchange(waiting, {}))
        complete(std::move(done), outcome);
}

void ScreenPreview::loadDisplays(Completion done)
{
    if (m_isLoadingDisplays) {
        if (done)
            m_loadWaiting.push_back(std::move(done));
        return;
    }
    if (m_phase != Phase::idle) {
        complete(std::move(done), m_displays.isEmpty() ? failure() : Result<void>());
        return;
    }
    if (!m_service.screenRecordingAllowed()) {
        setErrorMessage(PlatformTexts::allowCaptureThenReload(m_service.desktop()));
        complete(std::move(done), failure());
        return;
    }
    setLoadingDisplays(true);
    setErrorMessage({});
    if (done)
        m_loadWaiting.push_back(std::move(done));
    m_service.loadDisplays([self = QPointer(this)](const Result<QList<CaptureDisplay>>& result) {
        if (self)
            self->finishLoading(result);
    });
}

void ScreenPreview::finishLoading(const Result<QList<CaptureDisplay>>& result)
{
    if (result.ok()) {
        m_content = result.value();
        const QStringList titles = displayTitles(result.value());
        QList<DisplayChoice> choices;
        for (qsizetype i = 0; i < titles.size(); ++i)
            choices.append({result.value()[i].id, titles[i]});
        setDisplays(choices);
        const bool stillListed = std::any_of(choices.cbegin(), choices.cend(),
                                             [this](const DisplayChoice& choice) { return choice.id == m_selectedDisplayID; });
        if (!stillListed)
            setSelectedDisplayID(choices.isEmpty() ? 0 : choices.first().id);
        if (choices.isEmpty())
            setErrorMessage(kNoDisplayMessage);
    } else {
        m_content.reset();
        setDisplays({});
        setSelectedDisplayID(0);
        setErrorMessage(kLoadFailedPrefix + result.error().description());
    }
    // Taken before the end of the load is announced, when the next may begin.
    std::vector<Completion> waiting = std::exchange(m_loadWaiting, {});
    const Result<void> outcome = m_displays.isEmpty() ? failure() : Result<void>();
    setLoadingDisplays(false);
    completeAll(waiting, outcome);
}

void ScreenPreview::startCapture(Completion done)
{
    switch (m_phase) {
    case Phase::starting:
        if (done)
            m_startWaiting.push_back(std::move(done));
        return;
    case Phase::running:
        complete(std::move(done), {});
        return;
    case Phase::stopping:
        complete(std::move(done), failure());
        return;
    case Phase::idle:
        break;
    }
    if (!m_canStart || !m_content) {
        complete(std::move(done), failure());
        return;
    }
    const auto display = std::find_if(m_content->cbegin(), m_content->cend(),
                                      [this](const CaptureDisplay& listed) { return listed.id == m_selectedDisplayID; });
    if (display == m_content->cend()) {
        complete(std::move(done), failure());
        return;
    }
    if (!m_service.screenRecordingAllowed()) {
        setErrorMessage(PlatformTexts::capturePermissionRequired(m_service.desktop()));
        complete(std::move(done), failure());
        return;
    }

    setErrorMessage({});
    setFramesReceived(0);
    m_lastPreviewTime = 0;
    setImage({});
    if (done)
        m_startWaiting.push_back(std::move(done));
    setPhase(Phase::starting);

    CaptureStreamConfiguration configuration;
    configuration.width = int(captureDimension(display->pointPixelScale, double(display->width)));
    configuration.height = int(captureDimension(display->pointPixelScale, double(display->height)));
    configuration.maximumFramesPerSecond = kMaximumFramesPerSecond;
    configuration.queueDepth = kQueueDepth;
    configuration.showsCursor = true;
    // The host's own windows, a pairing code among them, are never shared.
    configuration.excludedProcessID = QCoreApplication::applicationPid();
    setCaptureSize(configuration.width, configuration.height);

    const quint64 serial = ++m_streamSerial;
    auto created = m_service.createStream(*display, configuration);
    if (!created.ok()) {
        std::vector<Completion> waiting = std::exchange(m_startWaiting, {});
        setImage({});
        setPhase(Phase::idle);
        setErrorMessage(kStartFailedPrefix + created.error().description());
        completeAll(waiting, failure());
        return;
    }
    std::shared_ptr<CaptureStream> stream = std::move(created).value();
    m_captureStream = stream;
    const QPointer self(this);
    stream->setSampleHandler([self, serial](const CaptureSample& sample) {
        if (self)
            self->accept(serial, sample);
    });
    stream->setStoppedHandler([self, serial](const QString& description) {
        if (self)
            self->serviceStopped(serial, description);
    });
    stream->start([self, stream, serial](const Result<void>& result) {
        if (self)
            self->finishStart(stream, serial, result);
    });
}

void ScreenPreview::finishStart(const std::shared_ptr<CaptureStream>& stream, quint64 serial, const Result<void>& result)
{
    if (!result.ok()) {
        if (!isCurrent(serial))
            return;
        std::vector<Completion> waiting = std::exchange(m_startWaiting, {});
        m_captureStream.reset();
        setImage({});
        setPhase(Phase::idle);
        setErrorMessage(kStartFailedPrefix + result.error().description());
        completeAll(waiting, failure());
        return;
    }
    if (isCurrent(serial)) {
        std::vector<Completion> waiting = std::exchange(m_startWaiting, {});
        setPhase(Phase::running);
        completeAll(waiting, {});
        return;
    }
    // Stopped or replaced while starting: this stream must not keep running.
    stream->stop([](const Result<void>&) {});
}

void ScreenPreview::accept(quint64 serial, const CaptureSample& sample)
{
    // Only new pictures count; idle, blank and other reports are dropped.
    if (sample.status != CaptureFrameStatus::complete || !sample.buffer)
        return;
    const qint64 now = m_clock();
    // stop() clears the stream before the phase becomes stopping, so this
    // also drops frames still in flight from a stream being stopped.
    if (!isCurrent(serial) || m_phase == Phase::stopping)
        return;

    setFramesReceived(m_framesReceived + 1);
    if (m_onFrame)
        m_onFrame(CapturedVideoFrame{sample.buffer, now});
    // The frame handler may have stopped the capture; a stopped preview shows no picture.
    if (!isCurrent(serial))
        return;
    // A picture still converting means the render thread is behind: skip this one.
    if (now - m_lastPreviewTime >= kPreviewIntervalNs && !m_renderInFlight) {
        m_lastPreviewTime = now;
        renderPreview(serial, sample.buffer);
    }
}

QSize ScreenPreview::fittedSize(const QSize& picture, const QSize& bounds)
{
    if (bounds.isEmpty() || picture.isEmpty())
        return picture;
    const QSize fitted = picture.scaled(bounds, Qt::KeepAspectRatio).boundedTo(picture);
    // Chroma comes in 2x2 blocks: even sides, at least one block.
    return {std::max(2, fitted.width() & ~1), std::max(2, fitted.height() & ~1)};
}

void ScreenPreview::setPreviewSize(const QSize& size)
{
    assignObservable(this, m_previewSize, size, &ScreenPreview::previewSizeChanged);
}

void ScreenPreview::renderPreview(quint64 serial, std::shared_ptr<const Nv12Buffer> buffer)
{
    const QSize target = fittedSize(QSize(buffer->width(), buffer->height()),
                                    m_previewSize.isEmpty() ? kLargestDefaultPreview : m_previewSize);
    m_renderInFlight = true;
    m_renderThread.start([this, serial, buffer = std::move(buffer), target] {
        QImage image(target, QImage::Format_RGB32);
        // libyuv's ARGB is QImage's RGB32 in memory: B, G, R, A bytes.
        if (target == QSize(buffer->width(), buffer->height())) {
            libyuv::NV12ToARGB(buffer->yPlane(), buffer->yStride(), buffer->uvPlane(), buffer->uvStride(),
                               image.bits(), int(image.bytesPerLine()), target.width(), target.height());
        } else {
            const int uvStride = target.width() + (target.width() & 1);
            std::vector<uint8_t> y(size_t(target.width()) * size_t(target.height()));
            std::vector<uint8_t> uv(size_t(uvStride) * size_t((target.height() + 1) / 2));
            libyuv::NV12Scale(buffer->yPlane(), buffer->yStride(), buffer->uvPlane(), buffer->uvStride(),
                              buffer->width(), buffer->height(), y.data(), target.width(), uv.data(), uvStride,
                              target.width(), target.height(), libyuv::kFilterBox);
            libyuv::NV12ToARGB(y.data(), target.width(), uv.data(), uvStride, image.bits(),
                               int(image.bytesPerLine()), target.width(), target.height());
        }
        // The destructor waits for this job, so `this` is alive here; the
        // queued result goes with the object if it is destroyed meanwhile.
        QMetaObject::invokeMethod(
            this,
            [this, serial, image = std::move(image)] {
                m_renderInFlight = false;
                if (isCurrent(serial) && m_phase != Phase::stopping)
                    setImage(image);
            },
            Qt::QueuedConnection);
    });
}

void ScreenPreview::stop()
{
    if (!m_captureStream)
        return;
    // Cleared first, so that frames still in flight are dropped.
    std::shared_ptr<CaptureStream> stream = std::exchange(m_captureStream, nullptr);
    // A start still in progress ends here, without reaching running.
    std::vector<Completion> waiting = std::exchange(m_startWaiting, {});
    setPhase(Phase::stopping);
    setImage({});
    completeAll(waiting, failure());
    // The completion holds the stream until its stop has finished.
    stream->stop([self = QPointer(this), stream](const Result<void>& result) {
        if (!self)
            return;
        if (!result.ok())
            self->setErrorMessage(kStopFailedPrefix + result.error().description());
        self->setPhase(Phase::idle);
    });
}

void ScreenPreview::requestFrame()
{
    // Only a starting or running preview holds a stream.
    if (m_captureStream)
        m_captureStream->requestFrame();
}

void ScreenPreview::serviceStopped(quint64 serial, const QString& description)
{
    if (!isCurrent(serial))
        return;
    std::vector<Completion> waiting = std::exchange(m_startWaiting, {});
    m_captureStream.reset();
    setImage({});
    setPhase(Phase::idle);
    setErrorMessage(kStoppedPrefix + description);
    completeAll(waiting, failure());
    if (m_onFailure)
        m_onFailure(description);
}

void ScreenPreview::setPhase(Phase phase)
{
    if (assignObservable(this, m_phase, phase, &ScreenPreview::phaseChanged))
        updateCanStart();
}

void ScreenPreview::setDisplays(const QList<DisplayChoice>& displays)
{
    if (assignObservable(this, m_displays, displays, &ScreenPreview::displaysChanged))
        updateCanStart();
}

void ScreenPreview::setLoadingDisplays(bool loading)
{
    if (assignObservable(this, m_isLoadingDisplays, loading, &ScreenPreview::isLoadingDisplaysChanged))
        updateCanStart();
}

void ScreenPreview::setImage(const QImage& image)
{
    // Every rendered picture is news; comparing pixels would cost more than
    // the redraw it saves. Only "none" to "none" is no change.
    if (image.isNull() && m_image.isNull())
        return;
    m_image = image;
    Q_EMIT imageChanged();
}

void ScreenPreview::setFramesReceived(qint64 count)
{
    assignObservable(this, m_framesReceived, count, &ScreenPreview::framesReceivedChanged);
}

void ScreenPreview::setCaptureSize(qint64 width, qint64 height)
{
    assignObservable(this, m_captureWidth, width, &ScreenPreview::captureWidthChanged);
    assignObservable(this, m_captureHeight, height, &ScreenPreview::captureHeightChanged);
}

void ScreenPreview::setErrorMessage(const QString& message)
{
    assignObservable(this, m_errorMessage, message, &ScreenPreview::errorMessageChanged);
}

void ScreenPreview::updateCanStart()
{
    const bool listed = std::any_of(m_displays.cbegin(), m_displays.cend(),
                                    [this](const DisplayChoice& choice) { return choice.id == m_selectedDisplayID; });
    assignObservable(this, m_canStart, m_phase == Phase::idle && !m_isLoadingDisplays && listed,
                     &ScreenPreview::canStartChanged);
}
