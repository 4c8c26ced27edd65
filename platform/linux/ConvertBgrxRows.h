#pragma once

#include "platform/Nv12Buffer.h"

#include <QSize>

#include <optional>
#include <vector>

// A band of rows of a picture: [first, end).
struct RowBand {
    int first = 0;
    int end = 0;

    bool operator==(const RowBand&) const = default;
};

// Converts the rows [first, end) of a BGRx (or BGRA) picture of the
// picture's size to video-range NV12 in `picture`, and copies the other rows
// from `before`, the picture converted last from the same source; without
// `before` every row is converted. The band is widened to whole 2x2 blocks,
// since NV12 shares its colour between two rows. Returns the band converted.
RowBand convertBgrxRows(const quint8* pixels, int stride, Nv12Buffer& picture, const Nv12Buffer* before,
                              int first, int end);

// The bands within `height` rows, widened to whole 2x2 blocks, in order,
// those that overlap or touch merged, empty ones left out.
std::vector<RowBand> wholeBlockBands(std::vector<RowBand> bands, int height);
// Converts the rows of `band` (whole blocks) into `picture`; `rows` points at
// the band's first row of BGRx pixels.
void convertBgrxBand(const quint8* rows, int stride, Nv12Buffer& picture, RowBand band);
// Copies every row outside `bands` (whole blocks, in order) from `before`.
void copyRowsOutside(const std::vector<RowBand>& bands, const Nv12Buffer& before, Nv12Buffer& picture);

// The band from the first to the last row in which two 32-bit pictures of
// `size` differ, or nothing when they are the same.
std::optional<RowBand> differingRows(const quint8* pixels, int stride, const quint8* before, int beforeStride,
                                     QSize size);
