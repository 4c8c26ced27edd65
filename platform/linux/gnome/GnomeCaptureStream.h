#pragma once

#include "platform/linux/PipeWireCaptureStream.h"
#include "platform/linux/gnome/MutterMonitors.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class MutterRemoteSession;

// The capture of one GNOME monitor: a MutterRemoteSession that records it,
// and the reading of the PipeWire node mutter announces. mutter sends a
// picture only when the screen changes, so a still screen costs nothing.
//
// Main thread only. The session it runs is offered to the event poster while
// the capture runs (`activeSessions`), so that input goes to the monitor
// being watched, in its pixels.
class GnomeCaptureStream final : public PipeWireCaptureStream {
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

    void start(Completion done) override;

private:
    void sessionStarted(const Result<quint32>& node);
    void releaseSource() override;

    const MutterMonitor m_monitor;
    const Registry m_registry;
    MutterRemoteSession* m_session = nullptr;
};
