#pragma once

#include "platform/CaptureService.h"

#include <QObject>

// What the captures of the Wayland compositors share: their source sends a
// picture only when the screen changes, so the latest picture is kept and
// sent again when a viewer asks for one; starting, stopping and an end of
// the source's own follow the stream's rules. A subclass starts its source
// in start() and reports to started(), deliver() and ended().
//
// Main thread only.
class LatestPictureStream : public QObject, public CaptureStream {
    Q_OBJECT

public:
    void setSampleHandler(SampleHandler handler) override { m_sampleHandler = std::move(handler); }
    void setStoppedHandler(StoppedHandler handler) override { m_stoppedHandler = std::move(handler); }
    void stop(Completion done) override;
    void requestFrame() override;

protected:
    // Keeps the start's completion until started() or ended() calls it.
    void beginStart(Completion done) { m_startCompletion = std::move(done); }
    // The source has started, or could not.
    void started(const Result<void>& result);
    void deliver(std::shared_ptr<const Nv12Buffer> picture);
    // The source ended by itself.
    void ended(const QString& description);
    // Ends the source, and lets the kept picture go back to its pool. A
    // subclass calls it from its own destructor too.
    void release();
    virtual void releaseSource() = 0;

private:
    void finishStart(const Result<void>& result);

    SampleHandler m_sampleHandler;
    StoppedHandler m_stoppedHandler;
    Completion m_startCompletion;
    std::shared_ptr<const Nv12Buffer> m_lastPicture;
    bool m_running = false;
    bool m_stopRequested = false;
};
