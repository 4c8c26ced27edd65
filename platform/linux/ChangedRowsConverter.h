#pragma once

#include "platform/Nv12Buffer.h"
#include "platform/linux/ConvertBgrxRows.h"

#include <QSize>
#include <QtGlobal>

#include <memory>
#include <optional>

// What the caller of a ChangedRowsConverter knows of the change since the
// last picture converted.
struct SourceChange {
    // The source rows of the last picture converted, unchanged since.
    const quint8* before = nullptr;
    int beforeStride = 0;
    // The band of rows the source says changed.
    std::optional<RowBand> damaged;
};

// Converts whole BGRx pictures of a compositor's screen cast to video-range
// NV12, doing the work only where something did change: the band of rows
// the compositor says it damaged, or, where it says nothing, the band from
// the first to the last row that differs from the source of the last picture
// converted (which the caller still holds: a compositor's buffer not given
// back yet). That band is converted and the other rows are copied from the
// picture before. The result is the same as converting the whole picture.
//
// One thread at a time; it holds a reference to the last picture it converted.
class ChangedRowsConverter {
public:
    explicit ChangedRowsConverter(QSize size) : m_size(size) {}

    // Converts the top-left `size` of the pixels into `picture`; false, with
    // `picture` untouched, when nothing changed since the last conversion.
    // Knowing nothing of the change, it converts the whole picture.
    bool convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture,
                 const SourceChange& change = {});
    // The rows the last conversion converted: [first, end).
    int firstConvertedRow() const { return m_first; }
    int endConvertedRow() const { return m_end; }

private:
    const QSize m_size;
    std::shared_ptr<const Nv12Buffer> m_lastPicture;
    int m_first = 0;
    int m_end = 0;
};
