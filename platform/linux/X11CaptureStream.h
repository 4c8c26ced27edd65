#pragma once

#include "platform/CaptureService.h"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The capture of one RandR monitor. A capture thread of its own paces the
// grabs at the configured rate, reads and converts the picture and passes
// each sample to the main thread, where the handlers run.
//
// Created and used on the main thread. Owns its capture thread: the thread
// ends after stop() or when the capture fails, and the destructor ends it
// too (waiting at most one grab).
class X11CaptureStream final : public QObject, public CaptureStream {
    Q_OBJECT

public:
    X11CaptureStream(QByteArray displayName, quint32 monitorId, const CaptureStreamConfiguration& configuration);
    ~X11CaptureStream() override;

    void setSampleHandler(SampleHandler handler) override { m_sampleHandler = std::move(handler); }
    void setStoppedHandler(StoppedHandler handler) override { m_stoppedHandler = std::move(handler); }
    void start(Completion done) override;
    void stop(Completion done) override;
    void requestFrame() override;

private:
    // Capture thread.
    void run();
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

    // Main thread, posted by the capture thread.
    void started(const Result<void>& result);
    void deliver(const CaptureSample& sample);
    void ended(const std::optional<QString>& failure);

    const QByteArray m_displayName;
    const quint32 m_monitorId;
    const CaptureStreamConfiguration m_configuration;

    SampleHandler m_sampleHandler;
    StoppedHandler m_stoppedHandler;
    Completion m_startCompletion;
    std::vector<Completion> m_stopCompletions;
    bool m_stopRequested = false;
    bool m_running = false;
    std::thread m_thread;

    // Set on the main thread, taken by the capture thread before its next grab.
    std::atomic<bool> m_frameRequested{false};

    // Wakes the capture thread early when it has to quit.
    std::mutex m_quitMutex;
    std::condition_variable m_quitSignal;
    bool m_quit = false;
};
