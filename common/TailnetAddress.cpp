#include "common/TailnetAddress.h"

#include <QByteArray>

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace {

// Longest textual IPv6 address with an embedded IPv4 tail (INET6_ADDRSTRLEN - 1).
constexpr qsizetype kMaximumAddressLength = 45;

// inet_pton reads a C string: a text with a NUL, or with characters outside
// printable ASCII, must be refused before it gets there, or "100.64.0.1\0junk"
// would pass as its prefix.
bool isPlainAscii(QStringView text)
{
    for (QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}

} // namespace

bool isTailscaleAddress(QStringView text)
{
    if (text.isEmpty() || text.size() > kMaximumAddressLength || !isPlainAscii(text))
        return false;
    const QByteArray ascii = text.toLatin1();

    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, ascii.constData(), v4.data()) == 1)
        return v4[0] == 100 && v4[1] >= 64 && v4[1] <= 127;

    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, ascii.constData(), v6.data()) == 1) {
        constexpr std::array<std::uint8_t, 6> prefix{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
        return std::equal(prefix.begin(), prefix.end(), v6.begin());
    }
    return false;
}

bool isTailscaleOrLoopbackAddress(QStringView text)
{
    return text == u"127.0.0.1" || text == u"::1" || isTailscaleAddress(text);
}
