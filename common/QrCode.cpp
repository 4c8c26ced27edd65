/*
 * Encodes through libqrencode, keeps a copy of the modules and paints them. image() asks dark()
 * about each position, and both count from the outer corner of the quiet zone.
 */
#include "common/QrCode.h"

#include "common/UniqueHandle.h"

#include <qrencode.h>

std::optional<QrCode> QrCode::encode(const QByteArray& message)
{
    // Version 0: the smallest that holds the message.
    const UniqueHandle<QRcode, QRcode_free> code(QRcode_encodeData(
        int(message.size()), reinterpret_cast<const unsigned char*>(message.constData()), 0, QR_ECLEVEL_M));
    if (!code)
        return std::nullopt;
    const int width = code->width;
    // Copies width * width bytes, since `code` frees the library's buffer on return.
    return QrCode(QByteArray(reinterpret_cast<const char*>(code->data), qsizetype(width) * width), width);
}

bool QrCode::dark(int row, int column) const
{
    row -= kQuietZoneModules;
    column -= kQuietZoneModules;
    // Row 4 has become 0, the first row of the code; row 3 has become -1 and is light.
    if (row < 0 || column < 0 || row >= m_width || column >= m_width)
        return false;
    return (m_modules.at(qsizetype(row) * m_width + column) & 1) != 0;
}

QImage QrCode::image(int modulePixels) const
{
    const int pixels = side() * modulePixels;
    QImage image(pixels, pixels, QImage::Format_Grayscale8);
    image.fill(255);
    for (int row = 0; row < side(); ++row) {
        for (int column = 0; column < side(); ++column) {
            if (!dark(row, column))
                continue;
            for (int y = row * modulePixels; y < (row + 1) * modulePixels; ++y)
                std::fill_n(image.scanLine(y) + column * modulePixels, modulePixels, 0);
        }
    }
    return image;
}
