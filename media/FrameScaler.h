#pragma once

#include "platform/Nv12Buffer.h"

#include <QSize>

#include <memory>
#include <optional>

// Makes smaller copies of captured pictures for a stream encoded below the
// display's size, into buffers of its own pool.
//
// One thread; the buffers it hands out may be released on any.
class FrameScaler {
public:
    // The encoder's source holds two pictures and the encoder one; one more
    // is being filled.
    static constexpr int kBuffers = 4;

    // A copy of `source` at `size` (even sides); null while every buffer of
    // that size is still in use.
    std::shared_ptr<const Nv12Buffer> scale(const Nv12Buffer& source, QSize size);

private:
    std::optional<Nv12BufferPool> m_pool;
    QSize m_poolSize;
};
