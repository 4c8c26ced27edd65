#include "media/FrameScaler.h"

#include <libyuv/scale.h>

std::shared_ptr<const Nv12Buffer> FrameScaler::scale(const Nv12Buffer& source, QSize size)
{
    if (!m_pool || m_poolSize != size) {
        // Buffers of the old size still in the pipeline return to the old
        // pool's shelf, which they keep alive.
        m_pool.emplace(size.width(), size.height(), kBuffers);
        m_poolSize = size;
    }
    std::shared_ptr<Nv12Buffer> scaled = m_pool->acquire();
    if (!scaled)
        return nullptr;
    // Bilinear: a box filter reads every source pixel, which costs the
    // encoder time this is meant to give back.
    libyuv::NV12Scale(source.yPlane(), source.yStride(), source.uvPlane(), source.uvStride(), source.width(),
                      source.height(), scaled->yPlane(), scaled->yStride(), scaled->uvPlane(), scaled->uvStride(),
                      scaled->width(), scaled->height(), libyuv::kFilterBilinear);
    return scaled;
}
