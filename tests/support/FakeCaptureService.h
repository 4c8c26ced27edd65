/*
 * Stands in for screen capture with no real display or timing. The service holds a load completion
 * until finishLoading() and hands out streams that hold their own start and stop completions. A
 * test first lets the code under test make a request, then plays the system's part by finishing
 * it, delivering a sample or ending the stream. Counters and the pending queries show what was
 * requested in between.
 */
#pragma once

#include "platform/CaptureService.h"

#include <QList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

// A stream the test drives: it records what it was asked and calls its
// handlers and completions only when the test says so.
class FakeCaptureStream final : public CaptureStream {
public:
    FakeCaptureStream(CaptureDisplay display, CaptureStreamConfiguration configuration)
        : display(display)
        , configuration(configuration)
    {
    }

    void setSampleHandler(SampleHandler handler) override { m_sampleHandler = std::move(handler); }
    void setStoppedHandler(StoppedHandler handler) override { m_stoppedHandler = std::move(handler); }
    // A second start before the first is finished replaces its completion, while stop requests
    // accumulate.
    void start(Completion done) override { m_startCompletion = std::move(done); }
    void stop(Completion done) override
    {
        ++stopRequests;
        m_stopCompletions.push_back(std::move(done));
    }
    void requestFrame() override { ++frameRequests; }

    bool startPending() const { return bool(m_startCompletion); }
    bool stopPending() const { return !m_stopCompletions.empty(); }

    // Needs a pending start. The member is emptied before the call, so startPending() is already
    // false inside the completion, which may start the stream again.
    void finishStart(const Result<void>& result = {}) { std::exchange(m_startCompletion, nullptr)(result); }
    void finishStops(const Result<void>& result = {})
    {
        // Takes the whole list before calling anything: a stop requested from inside a completion
        // joins the new list and waits for the next finishStops(). Two pending stops both get the
        // same result.
        for (const Completion& done : std::exchange(m_stopCompletions, {}))
            done(result);
    }
    void deliver(std::optional<CaptureFrameStatus> status, std::shared_ptr<const Nv12Buffer> buffer)
    {
        // Runs a copy, so the handler may replace or clear itself while it is being called.
        const SampleHandler handler = m_sampleHandler;
        handler({status, std::move(buffer)});
    }
    void endByItself(const QString& description)
    {
        const StoppedHandler handler = m_stoppedHandler;
        handler(description);
    }
    // Drops completions that would otherwise keep this stream alive forever.
    void abandon()
    {
        m_startCompletion = nullptr;
        m_stopCompletions.clear();
    }

    const CaptureDisplay display;
    const CaptureStreamConfiguration configuration;
    int stopRequests = 0;
    int frameRequests = 0;

private:
    SampleHandler m_sampleHandler;
    StoppedHandler m_stoppedHandler;
    Completion m_startCompletion;
    std::vector<Completion> m_stopCompletions;
};

// Lists what the test gives it and makes fake streams, keeping a weak
// reference to each so that the test can drive it.
class FakeCaptureService final : public CaptureService {
public:
    ~FakeCaptureService() override
    {
        for (const auto& weak : made) {
            if (auto stream = weak.lock())
                stream->abandon();
        }
    }

    DesktopBackend desktop() const override { return DesktopBackend::x11; }
    bool screenRecordingAllowed() override
    {
        ++screenChecks;
        return allowed;
    }
    void loadDisplays(DisplaysCompletion done) override
    {
        ++loadRequests;
        m_loadCompletion = std::move(done);
    }
    Result<std::shared_ptr<CaptureStream>> createStream(const CaptureDisplay& display,
                                                        const CaptureStreamConfiguration& configuration) override
    {
        // Checked before a stream is made, so a failed request leaves the list of streams
        // unchanged. The failure repeats until the test resets it.
        if (creationFailure)
            return *creationFailure;
        auto stream = std::make_shared<FakeCaptureStream>(display, configuration);
        made.append(stream);
        return std::shared_ptr<CaptureStream>(stream);
    }

    bool loadPending() const { return bool(m_loadCompletion); }
    void finishLoading(const Result<QList<CaptureDisplay>>& result)
    {
        std::exchange(m_loadCompletion, nullptr)(result);
    }
    // Null both when no stream was made and when the newest one has been destroyed; it does not
    // fall back to an older stream that is still alive.
    std::shared_ptr<FakeCaptureStream> latest() const { return made.isEmpty() ? nullptr : made.last().lock(); }

    bool allowed = true;
    // How often display access was asked: on X11 each question opens a connection.
    int screenChecks = 0;
    int loadRequests = 0;
    std::optional<TessalError> creationFailure;
    QList<std::weak_ptr<FakeCaptureStream>> made;

private:
    DisplaysCompletion m_loadCompletion;
};
