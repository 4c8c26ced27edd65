#pragma once

#include "platform/Nv12Buffer.h"
#include "platform/linux/ConvertBgrxRows.h"
#include "platform/linux/CursorOverlay.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

// What the caller of a ChangedRowsConverter knows of the change since the
// last picture converted.
struct SourceChange {
    // The source rows of the last picture converted, unchanged since.
    const quint8* before = nullptr;
    int beforeStride = 0;
    // The band of rows the source says changed; an empty band: none did.
    std::optional<RowBand> damaged;
};

// The cursor to draw into the pictures: its shape and where its hot spot
// is, in the picture's pixels. Without a shape nothing is drawn.
struct PlacedCursor {
    std::shared_ptr<const CursorImage> shape;
    QPoint position;
};

// Converts whole BGRx pictures of a compositor's screen cast to video-range
// NV12, doing the work only where something did change: the band of rows
// the compositor says it damaged, or, where it says nothing, the band from
// the first to the last row that differs from the source of the last picture
// converted (which the caller still holds: a compositor's buffer not given
// back yet). A cursor the compositor sends beside its pictures is drawn into
// the converted rows, never into the source; when it moves or takes another
// shape, the rows it covered and covers are converted too, also when the
// source did not change. Those bands are converted and the other rows are
// copied from the picture before. The result is the same as drawing the
// cursor into the whole picture and converting it all.
//
// One thread at a time; it holds a reference to the last picture it converted.
class ChangedRowsConverter {
public:
    explicit ChangedRowsConverter(QSize size) : m_size(size) {}

    // Converts the top-left `size` of the pixels into `picture`, `cursor`
    // drawn in; false, with `picture` untouched, when neither the pixels nor
    // the cursor changed since the last conversion. Knowing nothing of the
    // change, it converts the whole picture.
    bool convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture,
                 const SourceChange& change = {}, const PlacedCursor& cursor = {});
    // The bands of rows the last conversion converted, in order.
    const std::vector<RowBand>& convertedRows() const { return m_converted; }

private:
    // The band the source changed in since the last conversion, if any.
    std::optional<RowBand> changedRows(const quint8* pixels, int stride, const SourceChange& change) const;
    // Converts the bands, the rows among them that `cursorArea` covers from a
    // copy with the cursor drawn in.
    void convertBands(const quint8* pixels, int stride, Nv12Buffer& picture, const PlacedCursor& cursor,
                      QRect cursorArea);

    const QSize m_size;
    std::shared_ptr<const Nv12Buffer> m_lastPicture;
    std::vector<RowBand> m_converted;
    // The cursor drawn into the last picture, and the part of it that covers.
    std::shared_ptr<const CursorImage> m_drawnShape;
    QRect m_drawnArea;
    // Rows of the source with the cursor drawn in.
    std::vector<quint8> m_cursorRows;
};
