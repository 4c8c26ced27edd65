/*
 * Decodes UTF-16 and 8-bit text through one template, with unit() bringing either character type
 * to char16_t for alphabetIndex(). A fault gives nullopt, while empty text gives an empty array.
 */
#include "common/StrictBase64.h"

#include "common/SensitiveBytes.h"

namespace {

int alphabetIndex(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return -1;
}

char16_t unit(QChar c)
{
    return c.unicode();
}

char16_t unit(char c)
{
    // Goes through quint8 so that a byte above 0x7f is not sign-extended where char is signed.
    return quint8(c);
}

// The decoded bytes may be key material: what was decoded before a fault is wiped.
template <typename Text>
std::optional<QByteArray> decode(Text text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;

    qsizetype padding = 0;
    if (!text.isEmpty() && unit(text[text.size() - 1]) == u'=')
        padding = text.size() >= 2 && unit(text[text.size() - 2]) == u'=' ? 2 : 1;

    // An "=" before the counted padding stays among the data characters, where alphabetIndex()
    // refuses it.
    const qsizetype dataCharacters = text.size() - padding;
    QByteArray bytes;
    bytes.reserve(text.size() / 4 * 3);
    quint32 accumulator = 0;
    int bits = 0;
    for (qsizetype i = 0; i < dataCharacters; ++i) {
        const int value = alphabetIndex(unit(text[i]));
        if (value < 0) {
            SensitiveBytes::wipe(bytes);
            return std::nullopt;
        }
        accumulator = (accumulator << 6) | quint32(value);
        bits += 6;
        // "QQ==" gives 16 and 16: of 12 bits the upper 8 make 0x41, and four zero bits remain.
        // "QR==" leaves 0001 instead and is refused after the loop.
        if (bits >= 8) {
            bits -= 8;
            bytes.append(char((accumulator >> bits) & 0xff));
        }
    }
    // Bits left over from the last character must be zero in the canonical form.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
        SensitiveBytes::wipe(bytes);
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<QByteArray> decodeStrictBase64(QStringView text)
{
    return decode(text);
}

std::optional<QByteArray> decodeStrictBase64(QByteArrayView text)
{
    return decode(text);
}

QString encodeBase64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}
