#include "platform/linux/ChangedRowsConverter.h"

#include "platform/linux/ConvertBgrxRows.h"

#include <cstring>

bool ChangedRowsConverter::convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture)
{
    const int height = m_size.height();
    const size_t rowBytes = size_t(m_size.width()) * 4;
    RowBand changed{0, height};
    const bool compared = m_lastPicture && m_lastPixels.size() == rowBytes * size_t(height);
    if (compared) {
        const std::optional<RowBand> differing
            = differingRows(pixels, stride, m_lastPixels.data(), int(rowBytes), m_size);
        if (!differing)
            return false;
        changed = *differing;
    } else {
        m_lastPixels.resize(rowBytes * size_t(height));
    }
    for (int row = changed.first; row < changed.end; ++row)
        std::memcpy(m_lastPixels.data() + row * rowBytes, pixels + qsizetype(row) * stride, rowBytes);
    const RowBand converted
        = convertBgrxRows(pixels, stride, *picture, compared ? m_lastPicture.get() : nullptr, changed.first, changed.end);
    m_lastPicture = picture;
    m_first = converted.first;
    m_end = converted.end;
    return true;
}
