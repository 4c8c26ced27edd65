/*
 * Draws a QR code as text by folding two rows of modules into one line of characters, so a line is
 * as many characters wide as the code has modules.
 */
#include "terminal/QrHalfBlocks.h"

#include "common/QrCode.h"

namespace {

// Both modules, the upper one, the lower one.
constexpr char16_t kFullBlock = u'\u2588';
constexpr char16_t kUpperHalf = u'\u2580';
constexpr char16_t kLowerHalf = u'\u2584';

} // namespace

std::optional<QStringList> qrHalfBlocks(const QByteArray& message)
{
    const auto code = QrCode::encode(message);
    if (!code)
        return std::nullopt;

    const int side = code->side();
    QStringList lines;
    for (int row = 0; row < side; row += 2) {
        QString line(side, u' ');
        for (int column = 0; column < side; ++column) {
            // A side of 29 gives 15 lines. The last one pairs row 28 with row 29, one past the
            // end, so this relies on dark accepting that row.
            const bool upper = code->dark(row, column);
            const bool lower = code->dark(row + 1, column);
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
