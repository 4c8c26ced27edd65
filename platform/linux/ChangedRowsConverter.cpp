#include "platform/linux/ChangedRowsConverter.h"

#include "platform/linux/ConvertBgrxRows.h"

#include <algorithm>
#include <cstring>

bool ChangedRowsConverter::convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture,
                                   std::optional<RowBand> damaged)
{
    const int height = m_size.height();
    const size_t rowBytes = size_t(m_size.width()) * 4;
    if (damaged && m_lastPicture) {
        const RowBand band{std::clamp(damaged->first, 0, height), std::clamp(damaged->end, 0, height)};
        if (band.first >= band.end)
            return false;
        // The rows are not compared, so they need not be kept.
        m_lastPixels.clear();
        return convertBand(pixels, stride, picture, band, true);
    }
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
    return convertBand(pixels, stride, picture, changed, compared);
}

bool ChangedRowsConverter::convertBand(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture,
                                       RowBand band, bool fromLast)
{
    const RowBand converted
        = convertBgrxRows(pixels, stride, *picture, fromLast ? m_lastPicture.get() : nullptr, band.first, band.end);
    m_lastPicture = picture;
    m_first = converted.first;
    m_end = converted.end;
    return true;
}
