/*
 * Produces each NV12 picture by converting only the bands of rows that changed and copying the
 * rest from the picture converted before. convert() gathers the bands, convertBands() fills them,
 * and the picture, cursor shape and cursor area stored at the end are what the next call compares
 * with and copies from. A call that returns false leaves all of that as it was.
 */
#include "platform/linux/ChangedRowsConverter.h"

#include <algorithm>
#include <cstring>

namespace {

// The rows a part of the picture covers.
RowBand rowsOf(const QRect& area)
{
    // QRect::bottom() is the last row inside, so one more gives the exclusive end: top 10 and
    // height 5 give {10, 15}.
    return area.isEmpty() ? RowBand{} : RowBand{area.top(), area.bottom() + 1};
}

} // namespace

bool ChangedRowsConverter::convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture,
                                   const SourceChange& change, const PlacedCursor& cursor)
{
    const int height = m_size.height();
    QRect cursorArea;
    if (cursor.shape) {
        cursorArea = QRect(cursor.position - cursor.shape->hotSpot, QSize(cursor.shape->width, cursor.shape->height))
                         .intersected(QRect(QPoint(0, 0), m_size));
    }
    // Off the picture or invisible, wherever: not there.
    if (cursorArea.isEmpty())
        cursorArea = QRect();
    // A shape that does not show changes nothing.
    const bool cursorChanged
        = cursorArea != m_drawnArea || (!cursorArea.isEmpty() && cursor.shape != m_drawnShape);
    std::vector<RowBand> bands;
    if (!m_lastPicture) {
        bands.push_back({0, height});
    } else {
        const std::optional<RowBand> changed = changedRows(pixels, stride, change);
        if (!changed && !cursorChanged)
            return false;
        if (changed)
            bands.push_back(*changed);
        // The last picture has the old cursor drawn in, so the rows it left are converted again to
        // erase it. An empty area gives an empty band, which wholeBlockBands() drops.
        if (cursorChanged) {
            bands.push_back(rowsOf(m_drawnArea));
            bands.push_back(rowsOf(cursorArea));
        }
    }
    m_converted = wholeBlockBands(std::move(bands), height);
    convertBands(pixels, stride, *picture, cursor, cursorArea);
    if (m_lastPicture)
        copyRowsOutside(m_converted, *m_lastPicture, *picture);
    // Holding this reference keeps a pooled buffer from being reused while its rows are still to
    // be copied.
    m_lastPicture = picture;
    m_drawnShape = cursorArea.isEmpty() ? nullptr : cursor.shape;
    m_drawnArea = cursorArea;
    return true;
}

std::optional<RowBand> ChangedRowsConverter::changedRows(const quint8* pixels, int stride,
                                                         const SourceChange& change) const
{
    const int height = m_size.height();
    if (change.damaged) {
        const RowBand band{std::clamp(change.damaged->first, 0, height), std::clamp(change.damaged->end, 0, height)};
        return band.first < band.end ? std::optional(band) : std::nullopt;
    }
    if (change.before)
        return differingRows(pixels, stride, change.before, change.beforeStride, m_size);
    return RowBand{0, height};
}

void ChangedRowsConverter::convertBands(const quint8* pixels, int stride, Nv12Buffer& picture,
                                        const PlacedCursor& cursor, QRect cursorArea)
{
    // The cursor's rows in whole blocks, copied with the cursor drawn in
    // where a band needs them.
    const std::vector<RowBand> cursorBlocks = wholeBlockBands({rowsOf(cursorArea)}, m_size.height());
    const RowBand drawn = cursorBlocks.empty() ? RowBand{} : cursorBlocks.front();
    const qsizetype rowBytes = qsizetype(m_size.width()) * 4;
    const bool needed = std::any_of(m_converted.begin(), m_converted.end(), [&](const RowBand& band) {
        return band.first < drawn.end && drawn.first < band.end;
    });
    // The source never contains the cursor, so a band that crosses it needs it drawn again even
    // when only the source changed.
    if (needed) {
        m_cursorRows.resize(size_t(rowBytes) * size_t(drawn.end - drawn.first));
        for (int row = drawn.first; row < drawn.end; ++row)
            std::memcpy(m_cursorRows.data() + (row - drawn.first) * rowBytes, pixels + qsizetype(row) * stride,
                        size_t(rowBytes));
        // The copy begins at row drawn.first, so the position shifts by as much: y 108 becomes 8
        // when the copy begins at 100.
        drawCursor({m_cursorRows.data(), m_size.width(), drawn.end - drawn.first, int(rowBytes)}, *cursor.shape,
                   cursor.position - QPoint(0, drawn.first));
    }
    for (const RowBand& band : m_converted) {
        // Band {0, 20} with drawn {8, 12} splits into {0, 8}, {8, 12} and {12, 20}. A band the
        // cursor misses goes whole to above or below, and the other parts come out empty or
        // inverted, which convertBgrxBand() ignores.
        const RowBand above{band.first, std::min(band.end, std::max(band.first, drawn.first))};
        const RowBand over{std::max(band.first, drawn.first), std::min(band.end, drawn.end)};
        const RowBand below{std::max(above.end, std::max(over.first, over.end)), band.end};
        convertBgrxBand(pixels + qsizetype(above.first) * stride, stride, picture, above);
        if (needed && over.first < over.end)
            convertBgrxBand(m_cursorRows.data() + (over.first - drawn.first) * rowBytes, int(rowBytes), picture, over);
        convertBgrxBand(pixels + qsizetype(below.first) * stride, stride, picture, below);
    }
}
