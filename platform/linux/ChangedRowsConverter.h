#pragma once

#include "platform/Nv12Buffer.h"

#include <QSize>
#include <QtGlobal>

#include <memory>
#include <vector>

// Converts whole BGRx pictures of a source that says nothing about what
// changed (a compositor's screen cast) to video-range NV12, doing the work
// only where something did change: the rows are compared with the last
// picture converted, the band from the first to the last changed row is
// converted and the other rows are copied from the picture before. The
// result is the same as converting the whole picture.
//
// One thread at a time; it keeps the last source rows and holds a reference
// to the last picture it converted.
class ChangedRowsConverter {
public:
    explicit ChangedRowsConverter(QSize size) : m_size(size) {}

    // Converts the top-left `size` of the pixels into `picture`; false, with
    // `picture` untouched, when nothing changed since the last conversion.
    bool convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture);
    // The rows the last conversion converted: [first, end).
    int firstConvertedRow() const { return m_first; }
    int endConvertedRow() const { return m_end; }

private:
    const QSize m_size;
    std::vector<quint8> m_lastPixels;
    std::shared_ptr<const Nv12Buffer> m_lastPicture;
    int m_first = 0;
    int m_end = 0;
};
