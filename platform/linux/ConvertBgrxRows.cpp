/*
 * Converts bands of BGRx rows to NV12 and fills the remaining rows from an earlier picture. Two
 * rows share one colour row, so wholeBlockBands() first widens the bands to even starts, and the
 * converting and copying functions rely on that.
 */
#include "platform/linux/ConvertBgrxRows.h"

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

RowBand convertBgrxRows(const quint8* pixels, int stride, Nv12Buffer& picture, const Nv12Buffer* before,
                              int first, int end)
{
    const int height = picture.height();
    const std::vector<RowBand> bands = wholeBlockBands({before ? RowBand{first, end} : RowBand{0, height}}, height);
    // With nothing to convert, the result is an empty band at an even row: first 7 gives {6, 6}.
    const RowBand band = bands.empty() ? RowBand{first & ~1, first & ~1} : bands.front();
    convertBgrxBand(pixels + qsizetype(band.first) * stride, stride, picture, band);
    if (before)
        copyRowsOutside(bands, *before, picture);
    return band;
}

std::vector<RowBand> wholeBlockBands(std::vector<RowBand> bands, int height)
{
    for (RowBand& band : bands)
        band = {std::clamp(band.first, 0, height), std::clamp(band.end, 0, height)};
    // Empty bands go before the rounding, which would turn {5, 5} into {4, 6}.
    std::erase_if(bands, [](const RowBand& band) { return band.first >= band.end; });
    for (RowBand& band : bands)
        band = {band.first & ~1, std::min(height, (band.end + 1) & ~1)};
    std::sort(bands.begin(), bands.end(), [](const RowBand& a, const RowBand& b) { return a.first < b.first; });
    std::vector<RowBand> merged;
    // Sorted by start, a band can only touch or overlap the last merged one: {0, 4} and {4, 8}
    // become {0, 8}. The maximum keeps the longer end when one band lies inside another.
    for (const RowBand& band : bands) {
        if (!merged.empty() && band.first <= merged.back().end)
            merged.back().end = std::max(merged.back().end, band.end);
        else
            merged.push_back(band);
    }
    return merged;
}

void convertBgrxBand(const quint8* rows, int stride, Nv12Buffer& picture, RowBand band)
{
    // Inverted bands must stop here too, because libyuv takes a negative height as a request to
    // flip the picture.
    if (band.first >= band.end)
        return;
    // libyuv's ARGB is B, G, R, A in memory: BGRx and BGRA. Its NV12 is BT.601 video range.
    libyuv::ARGBToNV12(rows, stride, picture.yPlane() + qsizetype(band.first) * picture.yStride(), picture.yStride(),
                       picture.uvPlane() + qsizetype(band.first / 2) * picture.uvStride(), picture.uvStride(),
                       picture.width(), band.end - band.first);
}

void copyRowsOutside(const std::vector<RowBand>& bands, const Nv12Buffer& before, Nv12Buffer& picture)
{
    // Needs ordered, separate bands and two pictures of one size. With height 12 and band {4, 8},
    // it copies Y rows 0-3 and 8-11 and colour rows 0-1 and 4-5.
    const int height = picture.height();
    int copied = 0;
    const auto copyUpTo = [&](int end) {
        copyRows(before.yPlane(), picture.yPlane(), picture.yStride(), copied, end);
        // A band ends on a whole block or at the last row, with the colour row it shares.
        copyRows(before.uvPlane(), picture.uvPlane(), picture.uvStride(), (copied + 1) / 2, (end + 1) / 2);
    };
    for (const RowBand& band : bands) {
        copyUpTo(band.first);
        copied = band.end;
    }
    copyUpTo(height);
}

std::optional<RowBand> differingRows(const quint8* pixels, int stride, const quint8* before, int beforeStride,
                                     QSize size)
{
    const size_t rowBytes = size_t(size.width()) * 4;
    const auto sameRow = [&](int row) {
        return std::memcmp(pixels + qsizetype(row) * stride, before + qsizetype(row) * beforeStride, rowBytes) == 0;
    };
    int first = 0;
    while (first < size.height() && sameRow(first))
        ++first;
    if (first == size.height())
        return std::nullopt;
    // Row `first` differs, so this scan stops there at the latest. If only rows 3 and 9 differ,
    // the band is {3, 10}, equal rows between included.
    int end = size.height();
    while (end > first && sameRow(end - 1))
        --end;
    return RowBand{first, end};
}
