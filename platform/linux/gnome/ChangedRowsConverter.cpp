/*
 * Finds the span of rows that differ from the last picture and has that span converted against the
 * previous NV12 buffer, so an unchanged picture costs only a comparison.
 */
#include "platform/linux/gnome/ChangedRowsConverter.h"

#include "platform/linux/ConvertBgrxRows.h"

#include <cstring>

bool ChangedRowsConverter::convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture)
{
    const int width = m_size.width();
    const int height = m_size.height();
    const size_t rowBytes = size_t(width) * 4;
    const auto sameRow = [&](int row) {
        return std::memcmp(pixels + qsizetype(row) * stride, m_lastPixels.data() + row * rowBytes, rowBytes) == 0;
    };
    int first = 0;
    int end = height;
    // Without a last picture, or with a different byte count, there is nothing to compare with and
    // the whole height is taken.
    const bool compared = m_lastPicture && m_lastPixels.size() == rowBytes * size_t(height);
    if (compared) {
        while (first < height && sameRow(first))
            ++first;
        if (first == height)
            return false;
        while (end > first && sameRow(end - 1))
            --end;
    } else {
        m_lastPixels.resize(rowBytes * size_t(height));
    }
    // If only rows 100 and 200 differ, first is 100 and end is 201, so the equal rows between them
    // are copied too.
    for (int row = first; row < end; ++row)
        std::memcpy(m_lastPixels.data() + row * rowBytes, pixels + qsizetype(row) * stride, rowBytes);
    const ConvertedRows converted
        = convertBgrxRows(pixels, stride, *picture, compared ? m_lastPicture.get() : nullptr, first, end);
    m_lastPicture = picture;
    m_first = converted.first;
    m_end = converted.end;
    return true;
}
