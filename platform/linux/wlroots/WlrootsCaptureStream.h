#pragma once

#include "platform/linux/LatestPictureStream.h"

class ScreencopyFrames;

// The capture of one output of a wlroots compositor, by ScreencopyFrames.
// The compositor answers a copy only when the screen changes, so a still
// screen costs nothing.
//
// Main thread only.
class WlrootsCaptureStream final : public LatestPictureStream {
    Q_OBJECT

public:
    WlrootsCaptureStream(QString output, const CaptureStreamConfiguration& configuration);
    ~WlrootsCaptureStream() override;

    void start(Completion done) override;

private:
    void releaseSource() override;

    const QString m_output;
    const CaptureStreamConfiguration m_configuration;
    ScreencopyFrames* m_frames = nullptr;
};
