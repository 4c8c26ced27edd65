#pragma once

#include <QtGlobal>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

// One NV12 picture in a single allocation: the Y plane (one byte per pixel,
// video range 16-235) followed by the interleaved UV plane (one CbCr pair per
// 2x2 block, 16-240). A single block with known plane offsets and strides is
// what a media pipeline can wrap without copying.
//
// Written by the one thread that took it from its pool, read-only once handed
// on. Width and height are even.
class Nv12Buffer {
public:
    Nv12Buffer(int width, int height);

    int width() const { return m_width; }
    int height() const { return m_height; }
    int yStride() const { return m_stride; }
    int uvStride() const { return m_stride; }
    qsizetype uvOffset() const { return qsizetype(m_stride) * m_height; }
    qsizetype size() const { return qsizetype(m_bytes.size()); }

    const quint8* data() const { return m_bytes.data(); }
    const quint8* yPlane() const { return m_bytes.data(); }
    const quint8* uvPlane() const { return m_bytes.data() + uvOffset(); }
    quint8* yPlane() { return m_bytes.data(); }
    quint8* uvPlane() { return m_bytes.data() + uvOffset(); }

private:
    int m_width;
    int m_height;
    int m_stride;
    std::vector<quint8> m_bytes;
};

// At most `capacity` NV12 buffers of one size. A buffer taken with acquire()
// goes back to the pool when its last reference is dropped, on whatever
// thread that happens, also after the pool itself is gone.
//
// Any thread; acquire() and the returns are serialised by a mutex because the
// capture thread takes buffers that the main thread (or a media pipeline)
// gives back.
class Nv12BufferPool {
public:
    Nv12BufferPool(int width, int height, int capacity);

    // A free buffer, or null when all of them are still in use.
    std::shared_ptr<Nv12Buffer> acquire();
    // The same, waiting up to kCaptureWait for a buffer to come back: a
    // capture whose encoder is a little behind keeps its change instead of
    // losing it.
    static constexpr std::chrono::milliseconds kCaptureWait{100};
    std::shared_ptr<Nv12Buffer> acquireWaiting();

private:
    struct Shelf {
        std::mutex mutex;
        std::vector<std::unique_ptr<Nv12Buffer>> free;
        int created = 0;
    };

    int m_width;
    int m_height;
    int m_capacity;
    std::shared_ptr<Shelf> m_shelf = std::make_shared<Shelf>();
};
