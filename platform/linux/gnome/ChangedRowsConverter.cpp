#include "platform/linux/gnome/ChangedRowsConverter.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>

namespace {

void copyRows(const quint8* from, quint8* to, int stride, int first, int end)
{
    if (end > first)
        std::memcpy(to + qsizetype(first) * stride, from + qsizetype(first) * stride, size_t(end - first) * stride);
}

} // namespace

bool ChangedRowsConverter::convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture)
{
    const int width = m_size.width();
    const int height = m_size.height();
    const size_t rowBytes = size_t(width) * 4;
    const auto sameRow = [&](int row) {
        return std::memcmp(pixels + qsizetype(row) * stride, m_lastPixels.data() + row * rowBytes, rowBytes) == 0;
    };
    int first = 0;
    int end = height;
    const bool compared = m_lastPicture && m_lastPixels.size() == rowBytes * size_t(height);
    if (compared) {
        while (first < height && sameRow(first))
            ++first;
        if (first == height)
            return false;
        while (end > first && sameRow(end - 1))
            --end;
        // Whole 2x2 blocks: NV12 shares its colour between two rows.
        first &= ~1;
        end = std::min(height, (end + 1) & ~1);
    } else {
        m_lastPixels.resize(rowBytes * size_t(height));
    }
    for (int row = first; row < end; ++row)
        std::memcpy(m_lastPixels.data() + row * rowBytes, pixels + qsizetype(row) * stride, rowBytes);
    // libyuv's ARGB is B, G, R, A in memory: BGRx and BGRA. Its NV12 is BT.601 video range.
    libyuv::ARGBToNV12(pixels + qsizetype(first) * stride, stride,
                       picture->yPlane() + qsizetype(first) * picture->yStride(), picture->yStride(),
                       picture->uvPlane() + qsizetype(first / 2) * picture->uvStride(), picture->uvStride(), width,
                       end - first);
    if (compared) {
        const Nv12Buffer& before = *m_lastPicture;
        copyRows(before.yPlane(), picture->yPlane(), picture->yStride(), 0, first);
        copyRows(before.yPlane(), picture->yPlane(), picture->yStride(), end, height);
        copyRows(before.uvPlane(), picture->uvPlane(), picture->uvStride(), 0, first / 2);
        copyRows(before.uvPlane(), picture->uvPlane(), picture->uvStride(), end / 2, (height + 1) / 2);
    }
    m_lastPicture = picture;
    m_first = first;
    m_end = end;
    return true;
}
