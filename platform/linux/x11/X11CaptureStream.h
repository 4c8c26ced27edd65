#pragma once

#include "platform/CaptureService.h"
#include "platform/linux/UniqueFd.h"

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

// The capture of one RandR monitor. A capture thread of its own paces the
// grabs at the configured rate, reads and converts the picture and passes
// each sample to the main thread, where the handlers run. While the screen
// stays still the thread sleeps until the X server reports a change.
//
// Created and used on the main thread. Owns its capture thread: the thread
// ends after stop() or when the capture fails, and the destructor ends it
// too, interrupting any wait for the X server.
class X11CaptureStream final : public QObject, public CaptureStream {
    Q_OBJECT

public:
    // The capture thread's name, as /proc shows it.
    static constexpr char kThreadName[] = "tessal-capture";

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

    // An eventfd notified on the main thread for each requested frame and
    // taken by the capture thread before its next grab; it also wakes a
    // sleeping capture thread.
    const UniqueFd m_frameRequestSignal;

    // Readable once the capture thread has to quit; never reset.
    const UniqueFd m_quitSignal;
};
