#pragma once

#include "platform/CaptureService.h"
#include "platform/linux/gnome/MutterMonitors.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class MutterRemoteSession;
class PipeWireFrames;

// The capture of one GNOME monitor: a MutterRemoteSession that records it,
// and PipeWireFrames reading the node mutter announces. mutter sends a
// picture only when the screen changes, so a still screen costs nothing; the
// last picture is kept and sent again when a viewer asks for one.
//
// Main thread only. The session it runs is offered to the event poster while
// the capture runs (`activeSessions`), so that input goes to the monitor
// being watched, in its pixels.
class GnomeCaptureStream final : public QObject, public CaptureStream {
    Q_OBJECT

public:
    // Where the input of the running captures goes: the session and the
    // monitor it records.
    struct Active {
        QPointer<MutterRemoteSession> session;
        MutterMonitor monitor;
    };
    using Registry = std::shared_ptr<std::vector<Active>>;

    GnomeCaptureStream(MutterMonitor monitor, const CaptureStreamConfiguration& configuration, Registry registry);
    ~GnomeCaptureStream() override;

    void setSampleHandler(SampleHandler handler) override { m_sampleHandler = std::move(handler); }
    void setStoppedHandler(StoppedHandler handler) override { m_stoppedHandler = std::move(handler); }
    void start(Completion done) override;
    void stop(Completion done) override;
    void requestFrame() override;

private:
    void sessionStarted(const Result<quint32>& node);
    void deliver(std::shared_ptr<const Nv12Buffer> picture);
    void ended(const QString& description);
    void finishStart(const Result<void>& result);
    void release();

    const MutterMonitor m_monitor;
    const CaptureStreamConfiguration m_configuration;
    const Registry m_registry;
    MutterRemoteSession* m_session = nullptr;
    PipeWireFrames* m_frames = nullptr;
    SampleHandler m_sampleHandler;
    StoppedHandler m_stoppedHandler;
    Completion m_startCompletion;
    std::shared_ptr<const Nv12Buffer> m_lastPicture;
    bool m_running = false;
    bool m_stopRequested = false;
};
