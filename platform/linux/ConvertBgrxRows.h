#pragma once

#include "platform/Nv12Buffer.h"

// Converts the rows [first, end) of a BGRx (or BGRA) picture of the
// picture's size to video-range NV12 in `picture`, and copies the other rows
// from `before`, the picture converted last from the same source; without
// `before` every row is converted. The band is widened to whole 2x2 blocks,
// since NV12 shares its colour between two rows. Returns the band converted.
struct ConvertedRows {
    int first = 0;
    int end = 0;
};
ConvertedRows convertBgrxRows(const quint8* pixels, int stride, Nv12Buffer& picture, const Nv12Buffer* before,
                              int first, int end);
