// The cursor metadata of a buffer, as compositors fill it in: a
// spa_meta_cursor, a spa_meta_bitmap somewhere after it, the bitmap's pixels
// somewhere after that. Each offset counts from the start of the structure
// that holds it.
//
//   spa_meta_cursor  id             0: no cursor over the picture
//                    flags
//                    position       of the hot spot, in the picture's pixels
//                    hotspot        within the bitmap
//                    bitmap_offset  0: the shape has not changed
//   spa_meta_bitmap  format         a spa_video_format; 0: the shape has not changed
//                    size           width and height in pixels
//                    stride         bytes from one row to the next
//                    offset         0: no pixels, an invisible cursor
//   pixels           size.height rows of stride bytes, 4 bytes a pixel
//
// mutter sends RGBA with premultiplied alpha. The other byte orders with
// alpha are read as well, and a bitmap with a colour above its alpha
// somewhere, which premultiplied alpha cannot hold, as straight alpha.
#include "platform/linux/CursorMetadata.h"

#include <spa/param/video/raw.h>

#include <array>
#include <cstring>
#include <optional>

namespace {

// Positions and hot spots lie within this of the picture's origin; pictures
// are at most 16384 pixels a side.
constexpr qint32 kMaxCoordinate = 1 << 16;

// Where a format keeps red, green, blue and alpha among a pixel's 4 bytes.
struct ChannelOrder {
    int red;
    int green;
    int blue;
    int alpha;
};

std::optional<ChannelOrder> channelOrder(quint32 format)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
        return ChannelOrder{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_BGRA:
        return ChannelOrder{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_ARGB:
        return ChannelOrder{1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_ABGR:
        return ChannelOrder{3, 2, 1, 0};
    default:
        return std::nullopt;
    }
}

bool inRange(spa_point point)
{
    return point.x >= -kMaxCoordinate && point.x <= kMaxCoordinate && point.y >= -kMaxCoordinate
           && point.y <= kMaxCoordinate;
}

TessalError cutShort()
{
    return {QStringLiteral("The cursor's metadata is cut short.")};
}

// The bitmap's pixels as premultiplied 0xAARRGGBB.
std::vector<quint32> premultipliedPixels(const quint8* rows, int width, int height, int stride, ChannelOrder order)
{
    std::vector<quint32> pixels;
    pixels.reserve(size_t(width) * size_t(height));
    bool straight = false;
    for (int y = 0; y < height; ++y) {
        const quint8* pixel = rows + qsizetype(y) * stride;
        for (int x = 0; x < width; ++x, pixel += 4) {
            const quint32 alpha = pixel[order.alpha];
            const quint32 red = pixel[order.red];
            const quint32 green = pixel[order.green];
            const quint32 blue = pixel[order.blue];
            straight = straight || red > alpha || green > alpha || blue > alpha;
            pixels.push_back(alpha << 24 | red << 16 | green << 8 | blue);
        }
    }
    if (straight) {
        for (quint32& pixel : pixels) {
            const quint32 alpha = pixel >> 24;
            const auto scaled = [alpha](quint32 channel) { return (channel * alpha + 127) / 255; };
            pixel = alpha << 24 | scaled((pixel >> 16) & 0xff) << 16 | scaled((pixel >> 8) & 0xff) << 8
                    | scaled(pixel & 0xff);
        }
    }
    return pixels;
}

} // namespace

Result<CursorMetadata> readCursorMetadata(const void* data, size_t size)
{
    const auto* bytes = static_cast<const quint8*>(data);
    spa_meta_cursor cursor{};
    if (!bytes || size < sizeof(cursor))
        return cutShort();
    std::memcpy(&cursor, bytes, sizeof(cursor));
    CursorMetadata read;
    if (cursor.id == 0)
        return read;
    if (!inRange(cursor.position) || !inRange(cursor.hotspot))
        return TessalError{QStringLiteral("The cursor's metadata places it out of range.")};
    read.shown = true;
    read.position = QPoint(cursor.position.x, cursor.position.y);
    if (cursor.bitmap_offset == 0)
        return read;
    if (cursor.bitmap_offset < sizeof(cursor) || cursor.bitmap_offset > size
        || size - cursor.bitmap_offset < sizeof(spa_meta_bitmap))
        return cutShort();
    spa_meta_bitmap bitmap{};
    std::memcpy(&bitmap, bytes + cursor.bitmap_offset, sizeof(bitmap));
    if (bitmap.format == 0)
        return read;
    auto shape = std::make_shared<CursorImage>();
    shape->hotSpot = QPoint(cursor.hotspot.x, cursor.hotspot.y);
    if (bitmap.offset == 0 || bitmap.size.width == 0 || bitmap.size.height == 0) {
        read.shape = std::move(shape);
        return read;
    }
    if (bitmap.size.width > quint32(kMaxCursorSide) || bitmap.size.height > quint32(kMaxCursorSide))
        return TessalError{QStringLiteral("The cursor's picture is larger than %1x%1.").arg(kMaxCursorSide)};
    const std::optional<ChannelOrder> order = channelOrder(bitmap.format);
    if (!order)
        return TessalError{QStringLiteral("The cursor's picture has a format without alpha (%1).").arg(bitmap.format)};
    const int width = int(bitmap.size.width);
    const int height = int(bitmap.size.height);
    if (bitmap.stride < width * 4)
        return TessalError{QStringLiteral("The cursor's picture has rows shorter than its width.")};
    // In 64 bits: none of these sums can wrap.
    const quint64 first = quint64(cursor.bitmap_offset) + bitmap.offset;
    const quint64 end = first + quint64(bitmap.stride) * quint64(height - 1) + quint64(width) * 4;
    if (bitmap.offset < sizeof(bitmap) || end > size)
        return cutShort();
    shape->width = width;
    shape->height = height;
    shape->pixels = premultipliedPixels(bytes + first, width, height, bitmap.stride, *order);
    read.shape = std::move(shape);
    return read;
}
