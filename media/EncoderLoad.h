#pragma once

#include <QtGlobal>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

// What the encoder does, counted where pictures enter and leave it: the
// pictures and bytes it made, and how long each picture spent in it. Can hold
// every picture back before the encoder by a time per million pixels: a test
// setting that makes this machine's encoder as slow as a slower one's.
//
// Made on the main thread; counted on the encoder's streaming thread.
class EncoderLoad {
public:
    struct Totals {
        qint64 frames = 0;
        qint64 bytes = 0;
        // Pictures whose way through the encoder was timed, and the time.
        qint64 timedFrames = 0;
        qint64 encodeNanoseconds = 0;
    };

    // Watches the encoder's pads for as long as it lives.
    static std::shared_ptr<EncoderLoad> watch(GstElement* encoder);

    Totals totals() const;
    void setHoldBack(std::chrono::microseconds perMegapixel) { m_holdBackPerMegapixel = perMegapixel.count(); }

private:
    void entered(GstPad* pad);
    void left(GstBuffer* buffer);

    std::atomic<qint64> m_frames = 0;
    std::atomic<qint64> m_bytes = 0;
    std::atomic<qint64> m_timedFrames = 0;
    std::atomic<qint64> m_encodeNanoseconds = 0;
    std::atomic<qint64> m_holdBackPerMegapixel = 0;
    // When each picture in the encoder entered it, oldest first.
    std::mutex m_mutex;
    std::deque<qint64> m_inside;
};
