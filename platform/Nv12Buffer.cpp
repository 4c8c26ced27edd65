/*
 * Recycles a bounded set of equally sized NV12 buffers through a mutex-guarded shelf: acquire()
 * takes one out, and dropping its last reference puts it back, on whichever thread that happens.
 */
#include "platform/Nv12Buffer.h"

#include <thread>

namespace {

// Rows start on 64-byte boundaries, which suits the SIMD row converters.
constexpr int kRowAlignment = 64;

} // namespace

// The stride is rounded up, so width 1366 gives 1408; the extra half of the height holds the
// chroma rows at that same stride.
Nv12Buffer::Nv12Buffer(int width, int height)
    : m_width(width)
    , m_height(height)
    , m_stride((width + kRowAlignment - 1) / kRowAlignment * kRowAlignment)
    , m_bytes(size_t(m_stride) * size_t(height) * 3 / 2)
{
}

Nv12BufferPool::Nv12BufferPool(int width, int height, int capacity)
    : m_width(width)
    , m_height(height)
    , m_capacity(capacity)
{
}

std::shared_ptr<Nv12Buffer> Nv12BufferPool::acquire()
{
    std::unique_ptr<Nv12Buffer> buffer;
    {
        const std::lock_guard lock(m_shelf->mutex);
        if (!m_shelf->free.empty()) {
            buffer = std::move(m_shelf->free.back());
            m_shelf->free.pop_back();
        } else if (m_shelf->created < m_capacity) {
            // Claimed under the lock, so concurrent callers cannot exceed the capacity; the count
            // never drops, as returned buffers are reused.
            ++m_shelf->created;
        } else {
            return nullptr;
        }
    }
    if (!buffer)
        buffer = std::make_unique<Nv12Buffer>(m_width, m_height);
    // The deleter keeps the shelf alive, so a buffer may outlive the pool.
    return std::shared_ptr<Nv12Buffer>(buffer.release(), [shelf = m_shelf](Nv12Buffer* returned) {
        const std::lock_guard lock(shelf->mutex);
        // The old picture stays in the buffer, so the next taker must overwrite it.
        shelf->free.emplace_back(returned);
    });
}

std::shared_ptr<Nv12Buffer> Nv12BufferPool::acquireWaiting()
{
    constexpr std::chrono::milliseconds kLook{2};
    const auto deadline = std::chrono::steady_clock::now() + kCaptureWait;
    std::shared_ptr<Nv12Buffer> buffer = acquire();
    while (!buffer && std::chrono::steady_clock::now() < deadline) {
        // The lock is not held here, so another thread can return a buffer meanwhile.
        std::this_thread::sleep_for(kLook);
        buffer = acquire();
    }
    return buffer;
}
