/*
 * Connects a ScreencopyFrames source to the stream's base class: pictures go to deliver, a failure
 * to ended and the result of starting to started.
 */
#include "platform/linux/wlroots/WlrootsCaptureStream.h"

#include "platform/linux/wlroots/ScreencopyFrames.h"

WlrootsCaptureStream::WlrootsCaptureStream(QString output, const CaptureStreamConfiguration& configuration)
    : m_output(std::move(output))
    , m_configuration(configuration)
{
}

WlrootsCaptureStream::~WlrootsCaptureStream()
{
    // Called here because releaseSource is virtual: once the base destructor runs, this override
    // can no longer be reached.
    release();
}

void WlrootsCaptureStream::start(Completion done)
{
    beginStart(std::move(done));
    m_frames = new ScreencopyFrames(m_output, QSize(m_configuration.width, m_configuration.height),
                                    m_configuration.maximumFramesPerSecond, m_configuration.queueDepth,
                                    m_configuration.showsCursor, this);
    m_frames->setPictureHandler([this](std::shared_ptr<const Nv12Buffer> picture) { deliver(std::move(picture)); });
    m_frames->setFailureHandler([this](const QString& description) { ended(description); });
    m_frames->start([this](const Result<void>& result) { started(result); });
}

void WlrootsCaptureStream::releaseSource()
{
    if (m_frames) {
        m_frames->stop();
        // Deferred deletion keeps the source alive if this is reached from one of its own
        // handlers.
        m_frames->deleteLater();
        m_frames = nullptr;
    }
}
