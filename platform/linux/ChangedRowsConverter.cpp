#include "platform/linux/ChangedRowsConverter.h"

#include <algorithm>

bool ChangedRowsConverter::convert(const quint8* pixels, int stride, const std::shared_ptr<Nv12Buffer>& picture,
                                   const SourceChange& change)
{
    const int height = m_size.height();
    RowBand band{0, height};
    if (m_lastPicture && change.damaged) {
        band = {std::clamp(change.damaged->first, 0, height), std::clamp(change.damaged->end, 0, height)};
        if (band.first >= band.end)
            return false;
    } else if (m_lastPicture && change.before) {
        const std::optional<RowBand> differing = differingRows(pixels, stride, change.before, change.beforeStride, m_size);
        if (!differing)
            return false;
        band = *differing;
    }
    const bool partial = band.first > 0 || band.end < height;
    const RowBand converted
        = convertBgrxRows(pixels, stride, *picture, partial ? m_lastPicture.get() : nullptr, band.first, band.end);
    m_lastPicture = picture;
    m_first = converted.first;
    m_end = converted.end;
    return true;
}
