#include "media/CaptureSize.h"

#include <cmath>

namespace {

constexpr qint64 kLargestDimension = 1 << 16;

} // namespace

qint64 captureDimension(double pointPixelScale, double points)
{
    const double pixels = std::trunc(pointPixelScale * points);
    // Also catches NaN.
    if (!(pixels >= 2))
        return 2;
    // Far beyond any display; keeps the conversion to an integer defined.
    if (pixels > kLargestDimension)
        return kLargestDimension;
    const auto whole = qint64(pixels);
    return whole - whole % 2;
}
