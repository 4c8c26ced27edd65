/*
 * Blends a cursor image onto a BGRx picture in memory: the cursor is first clipped to the picture,
 * then mixed in pixel by pixel in integer arithmetic.
 */
#include "platform/linux/CursorOverlay.h"

#include <algorithm>

void drawCursor(const BgrxPicture& picture, const CursorImage& cursor, QPoint pointer)
{
    if (cursor.width <= 0 || cursor.height <= 0
        || cursor.pixels.size() != size_t(cursor.width) * size_t(cursor.height))
        return;
    const int left = pointer.x() - cursor.hotSpot.x();
    const int top = pointer.y() - cursor.hotSpot.y();
    // Clipped in the cursor's own columns: left -2 starts at column 2, and left 90 in a picture
    // 100 wide ends before column 10. Wholly outside, the range is empty.
    const int firstColumn = std::max(0, -left);
    const int lastColumn = std::min(cursor.width, picture.width - left);
    const int firstRow = std::max(0, -top);
    const int lastRow = std::min(cursor.height, picture.height - top);

    for (int row = firstRow; row < lastRow; ++row) {
        const quint32* source = cursor.pixels.data() + size_t(row) * size_t(cursor.width);
        quint8* line = picture.pixels + qsizetype(top + row) * picture.stride;
        for (int column = firstColumn; column < lastColumn; ++column) {
            const quint32 argb = source[column];
            const quint32 alpha = argb >> 24;
            if (alpha == 0)
                continue;
            quint8* pixel = line + qsizetype(left + column) * 4;
            // Premultiplied: result = cursor + picture * (1 - alpha).
            const quint32 keep = 255 - alpha;
            // Rounded to the nearest; as each colour is at most alpha, the sum stays within 255.
            // Alpha 128 and colour 128 over 200 give 128 + 100 = 228.
            pixel[0] = quint8((argb & 0xff) + (pixel[0] * keep + 127) / 255);
            pixel[1] = quint8(((argb >> 8) & 0xff) + (pixel[1] * keep + 127) / 255);
            pixel[2] = quint8(((argb >> 16) & 0xff) + (pixel[2] * keep + 127) / 255);
        }
    }
}
