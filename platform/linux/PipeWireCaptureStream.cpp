#include "platform/linux/PipeWireCaptureStream.h"

#include "platform/linux/PipeWireFrames.h"

PipeWireCaptureStream::PipeWireCaptureStream(const CaptureStreamConfiguration& configuration)
    : m_configuration(configuration)
{
}

bool PipeWireCaptureStream::readFrames(quint32 node, UniqueFd remote, bool drawsCursor)
{
    m_frames = new PipeWireFrames(node, QSize(m_configuration.width, m_configuration.height),
                                  m_configuration.maximumFramesPerSecond, m_configuration.queueDepth, drawsCursor,
                                  std::move(remote), this);
    m_frames->setPictureHandler([this](std::shared_ptr<const Nv12Buffer> picture) { deliver(std::move(picture)); });
    m_frames->setFailureHandler([this](const QString& description) { ended(description); });
    if (auto reading = m_frames->start(); !reading.ok()) {
        started(reading.error());
        return false;
    }
    return true;
}

void PipeWireCaptureStream::stopFrames()
{
    if (m_frames) {
        m_frames->stop();
        m_frames->deleteLater();
        m_frames = nullptr;
    }
}
