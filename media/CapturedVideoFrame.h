#pragma once

#include "platform/Nv12Buffer.h"

#include <QtGlobal>

#include <memory>

// One captured picture on its way to the media session. Copying a frame
// shares the buffer; the pixels are never copied. The buffer goes back to its
// pool when the last frame (or pipeline buffer wrapping it) lets go of it.
struct CapturedVideoFrame {
    std::shared_ptr<const Nv12Buffer> buffer;
    // Nanoseconds of the monotonic clock, taken when the frame was accepted.
    qint64 timestamp = 0;
};
