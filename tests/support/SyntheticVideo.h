#pragma once

#include "platform/Nv12Buffer.h"

#include <QtGlobal>

#include <cstring>

// Synthetic NV12 pictures whose content changes every frame and that carry a
// 16-bit frame number a lossy codec keeps: one 16x16 black or white block per
// bit along the top edge.
namespace SyntheticVideo {

inline constexpr int kMarkerBits = 16;
inline constexpr int kBlock = 16;

inline void fill(Nv12Buffer& buffer, quint32 frameNumber)
{
    quint8* y = buffer.yPlane();
    for (int row = 0; row < buffer.height(); ++row) {
        // A moving gradient, so every frame really differs from the last.
        quint8* line = y + qsizetype(row) * buffer.yStride();
        for (int column = 0; column < buffer.width(); ++column)
            line[column] = quint8(16 + ((column + row + int(frameNumber) * 4) & 0x7f));
    }
    std::memset(buffer.uvPlane(), 128, size_t(buffer.uvStride()) * size_t(buffer.height() / 2));
    for (int bit = 0; bit < kMarkerBits; ++bit) {
        const quint8 value = (frameNumber >> bit) & 1 ? 235 : 16;
        for (int row = 0; row < kBlock; ++row)
            std::memset(y + qsizetype(row) * buffer.yStride() + bit * kBlock, value, kBlock);
    }
}

// Reads the frame number back from a decoded luma plane.
inline quint32 readMarker(const quint8* luma, int stride)
{
    quint32 number = 0;
    for (int bit = 0; bit < kMarkerBits; ++bit) {
        if (luma[qsizetype(kBlock / 2) * stride + bit * kBlock + kBlock / 2] > 128)
            number |= 1u << bit;
    }
    return number;
}

} // namespace SyntheticVideo
