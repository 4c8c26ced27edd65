#include "platform/linux/wlroots/ScreencopyOffer.h"

std::optional<QString> ScreencopyOffer::problem(QSize wanted) const
{
    // All in 64 bits: a width near 2^30 would make its row bytes wrap in 32.
    if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide || stride > kLargestStride
        || quint64(stride) < quint64(width) * 4)
        return QStringLiteral("The compositor offered a screen buffer of a size Tessal cannot use.");
    // The size asked for may be a pixel short of the output's: the rest is cut off.
    if (qint64(width) < wanted.width() || qint64(height) < wanted.height())
        return QStringLiteral("The display changed its size during the capture.");
    return std::nullopt;
}
