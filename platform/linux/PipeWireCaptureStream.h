#pragma once

#include "platform/linux/LatestPictureStream.h"
#include "platform/linux/UniqueFd.h"

class PipeWireFrames;

// A capture whose pictures come from a PipeWire node that a desktop service
// made for it (mutter's screen cast, a portal's): the reading of that node
// by PipeWireFrames, at the configuration's size and rate, into the latest
// picture. A subclass starts its service and then reads.
//
// Main thread only.
class PipeWireCaptureStream : public LatestPictureStream {
    Q_OBJECT

protected:
    explicit PipeWireCaptureStream(const CaptureStreamConfiguration& configuration);

    // Starts reading `node` from `remote` (the user's PipeWire when it is not
    // valid), drawing the cursor that comes beside the pictures when
    // `drawsCursor`; the reading's end or failure ends the stream. Returns
    // false, and reports the failure to the start, when it cannot begin.
    bool readFrames(quint32 node, UniqueFd remote, bool drawsCursor);
    void stopFrames();

    const CaptureStreamConfiguration m_configuration;

private:
    PipeWireFrames* m_frames = nullptr;
};
