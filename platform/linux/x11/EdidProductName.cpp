#include "platform/linux/x11/EdidProductName.h"

#include "platform/DisplayName.h"

#include <array>

// The EDID base block (VESA E-EDID 1.3/1.4) is 128 bytes, opened by the
// fixed header 00 FF FF FF FF FF FF 00. Bytes 54, 72, 90 and 108 start its
// four 18-byte descriptors; a display descriptor begins 00 00 00, then its
// tag (0xFC: product name), a reserved byte, and 13 bytes of ASCII text
// ended by 0x0A and padded with spaces when shorter.

namespace {

constexpr qsizetype kBaseBlockLength = 128;
constexpr std::array<quint8, 8> kHeader{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
constexpr std::array<qsizetype, 4> kDescriptorOffsets{54, 72, 90, 108};
constexpr quint8 kProductNameTag = 0xfc;
constexpr qsizetype kTextOffset = 5;
constexpr qsizetype kTextLength = 13;
constexpr char kTextEnd = 0x0a;

quint8 byteAt(QByteArrayView edid, qsizetype index)
{
    return quint8(edid[index]);
}

} // namespace

QString edidProductName(QByteArrayView edid)
{
    if (edid.size() < kBaseBlockLength)
        return {};
    for (qsizetype i = 0; i < qsizetype(kHeader.size()); ++i) {
        if (byteAt(edid, i) != kHeader[size_t(i)])
            return {};
    }
    for (const qsizetype offset : kDescriptorOffsets) {
        // A detailed timing descriptor starts with its pixel clock, never zero.
        if (byteAt(edid, offset) != 0 || byteAt(edid, offset + 1) != 0 || byteAt(edid, offset + 2) != 0
            || byteAt(edid, offset + 3) != kProductNameTag)
            continue;
        QByteArrayView text = edid.sliced(offset + kTextOffset, kTextLength);
        if (const qsizetype end = text.indexOf(kTextEnd); end >= 0)
            text = text.first(end);
        // The standard allows ASCII alone; anything else reads as a space.
        QString name;
        for (const char byte : text)
            name.append(quint8(byte) >= 0x20 && quint8(byte) < 0x7f ? QChar::fromLatin1(byte) : QChar(u' '));
        return displayNameFrom(name);
    }
    return {};
}
