#include "terminal/QrHalfBlocks.h"

#include "common/UniqueHandle.h"

#include <qrencode.h>

namespace {

// Both modules, the upper one, the lower one.
constexpr char16_t kFullBlock = u'\u2588';
constexpr char16_t kUpperHalf = u'\u2580';
constexpr char16_t kLowerHalf = u'\u2584';

} // namespace

std::optional<QStringList> qrHalfBlocks(const QByteArray& message)
{
    // Version 0: the smallest that holds the message.
    const UniqueHandle<QRcode, QRcode_free> code(QRcode_encodeData(
        int(message.size()), reinterpret_cast<const unsigned char*>(message.constData()), 0, QR_ECLEVEL_M));
    if (!code)
        return std::nullopt;

    const int width = code->width;
    const int side = width + 2 * kQrQuietZoneModules;
    // The lowest bit of each module byte says dark.
    const auto dark = [&](int row, int column) {
        row -= kQrQuietZoneModules;
        column -= kQrQuietZoneModules;
        if (row < 0 || column < 0 || row >= width || column >= width)
            return false;
        return (code->data[row * width + column] & 1) != 0;
    };

    QStringList lines;
    for (int row = 0; row < side; row += 2) {
        QString line(side, u' ');
        for (int column = 0; column < side; ++column) {
            const bool upper = dark(row, column);
            const bool lower = dark(row + 1, column);
            if (upper && lower)
                line[column] = kFullBlock;
            else if (upper)
                line[column] = kUpperHalf;
            else if (lower)
                line[column] = kLowerHalf;
        }
        lines.append(line);
    }
    return lines;
}
