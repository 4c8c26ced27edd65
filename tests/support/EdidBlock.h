#pragma once

#include <QByteArray>

// A 128-byte EDID base block as monitors send it: the header, a detailed
// timing at 54 and three display descriptors after it (a serial number,
// `name` of up to 13 bytes with tag `nameTag`, the range limits). The
// checksum byte is left at zero.
inline QByteArray edidBlock(const QByteArray& name, quint8 nameTag = 0xfc)
{
    QByteArray block(128, '\0');
    const QByteArray header = QByteArray::fromHex("00ffffffffffff00");
    block.replace(0, header.size(), header);
    // A 148.5 MHz pixel clock, which a display descriptor never has.
    block[54] = char(0x02);
    block[55] = char(0x3a);
    const auto descriptor = [&block](qsizetype offset, quint8 tag, const QByteArray& text) {
        block[offset + 3] = char(tag);
        block.replace(offset + 5, text.size(), text.left(13));
    };
    descriptor(72, 0xff, QByteArrayLiteral("8XK5N23\n     "));
    descriptor(90, nameTag, name);
    descriptor(108, 0xfd, QByteArray::fromHex("384c1e5311000a202020202020"));
    return block;
}
