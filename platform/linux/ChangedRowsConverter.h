#pragma once

#include "platform/Nv12Buffer.h"
#include "platform/linux/ConvertBgrxRows.h"

#include <QSize>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

// Converts whole BGRx pictures of a compositor's screen cast to video-range
// NV12, doing the work only where something did change: the band of rows
// the compositor says it damaged, or, where it says nothing, the band from
// the first to the last row that differs from the last picture converted.
// That band is converted and the other rows are copied from the picture
// before. The result is the same as converting the whole picture.
//
// One thread at a time; it keeps the last source rows and holds a reference
// to the last picture it converted.
class ChangedRowsConverter {
public:
    explicit ChangedRowsConverter(QSize size) : m_size(size) {}

    // Converts the top-left `size` of the pixels into `picture`; false, with
    // `picture` untouched, when nothing changed since the last conversion.
    // `damaged`, when the source tells it, is the band of rows that changed.
    bool convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture,
                 std::optional<RowBand> damaged = std::nullopt);
    // The rows the last conversion converted: [first, end).
    int firstConvertedRow() const { return m_first; }
    int endConvertedRow() const { return m_end; }

private:
    bool convertBand(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture, RowBand band,
                     bool fromLast);

    const QSize m_size;
    // The last source rows, kept only while the source says nothing of its damage.
    std::vector<quint8> m_lastPixels;
    std::shared_ptr<const Nv12Buffer> m_lastPicture;
    int m_first = 0;
    int m_end = 0;
};
