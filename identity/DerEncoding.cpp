/*
 * Builds DER from the inside out: content is encoded first, because element() needs its size for
 * the length bytes. A content of 300 bytes gets 0x82 0x01 0x2c.
 */
#include "identity/DerEncoding.h"

namespace der {

QByteArray length(qsizetype contentLength)
{
    if (contentLength < 0x80)
        return QByteArray(1, char(contentLength));
    if (contentLength < 0x100)
        return QByteArray{"\x81", 1} + char(contentLength);
    QByteArray bytes{"\x82", 1};
    bytes.append(char((contentLength >> 8) & 0xff));
    bytes.append(char(contentLength & 0xff));
    return bytes;
}

QByteArray element(char tag, const QByteArray& content)
{
    return QByteArray(1, tag) + length(content.size()) + content;
}

} // namespace der
