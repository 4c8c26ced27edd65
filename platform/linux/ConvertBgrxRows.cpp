/*
 * Turns the changed part of a 32-bit picture into NV12 and fills in the rest from an earlier
 * conversion. differingRows finds the changed band by comparing memory; convertBgrxRows widens a
 * band to even rows, converts it and copies the rows around it. Neither keeps state, so the caller
 * holds the earlier pictures.
 */
#include "platform/linux/ConvertBgrxRows.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>

namespace {

// Source and target share one stride and row offset, so both buffers must have the same size.
void copyRows(const quint8* from, quint8* to, int stride, int first, int end)
{
    if (end > first)
        std::memcpy(to + qsizetype(first) * stride, from + qsizetype(first) * stride, size_t(end - first) * stride);
}

} // namespace

RowBand convertBgrxRows(const quint8* pixels, int stride, Nv12Buffer& picture, const Nv12Buffer* before,
                              int first, int end)
{
    const int height = picture.height();
    if (!before) {
        first = 0;
        end = height;
    }
    // Rows [3, 5) become [2, 6): the start rounds down, the end up.
    first = std::clamp(first, 0, height) & ~1;
    end = std::min(height, (std::clamp(end, first, height) + 1) & ~1);
    // libyuv's ARGB is B, G, R, A in memory: BGRx and BGRA. Its NV12 is BT.601 video range.
    libyuv::ARGBToNV12(pixels + qsizetype(first) * stride, stride, picture.yPlane() + qsizetype(first) * picture.yStride(),
                       picture.yStride(), picture.uvPlane() + qsizetype(first / 2) * picture.uvStride(),
                       picture.uvStride(), picture.width(), end - first);
    // Without these copies the rows outside the band would keep whatever the buffer held.
    if (before) {
        copyRows(before->yPlane(), picture.yPlane(), picture.yStride(), 0, first);
        copyRows(before->yPlane(), picture.yPlane(), picture.yStride(), end, height);
        copyRows(before->uvPlane(), picture.uvPlane(), picture.uvStride(), 0, first / 2);
        copyRows(before->uvPlane(), picture.uvPlane(), picture.uvStride(), end / 2, (height + 1) / 2);
    }
    return {first, end};
}

std::optional<RowBand> differingRows(const quint8* pixels, int stride, const quint8* before, int beforeStride,
                                     QSize size)
{
    // Leaves out stride padding, but a change in the fourth byte of a pixel counts.
    const size_t rowBytes = size_t(size.width()) * 4;
    const auto sameRow = [&](int row) {
        return std::memcmp(pixels + qsizetype(row) * stride, before + qsizetype(row) * beforeStride, rowBytes) == 0;
    };
    int first = 0;
    while (first < size.height() && sameRow(first))
        ++first;
    if (first == size.height())
        return std::nullopt;
    int end = size.height();
    while (end > first && sameRow(end - 1))
        --end;
    return RowBand{first, end};
}
