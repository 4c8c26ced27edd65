/*
 * Converts between address text and the binary form that socket calls take. parse() tries IPv4,
 * then IPv6, and fills the family, port and length to match; the accessors later choose the layout
 * of the storage by that family.
 */
#include "platform/linux/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

std::optional<SocketAddress> SocketAddress::parse(const QString& address, quint16 port)
{
    // inet_pton reads a C string: a NUL inside the text would let its prefix pass.
    if (std::any_of(address.cbegin(), address.cend(), [](QChar c) { return c.unicode() <= 0x20 || c.unicode() >= 0x7f; }))
        return std::nullopt;
    // Only printable ASCII is left at this point, so the conversion loses nothing.
    const QByteArray text = address.toLatin1();
    SocketAddress result;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    if (inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // Ports are kept in network byte order: 8080 is 0x1F90 and is stored as the bytes 1F 90.
        // port() turns this back.
        v4->sin_port = htons(port);
        result.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        result.length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    return result;
}

quint16 SocketAddress::port() const
{
    // Any family but IPv4 is read as IPv6; a default-constructed address has zeroed storage and
    // gives 0.
    return ntohs(family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&storage)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

bool SocketAddress::isWildcard() const
{
    if (family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == htonl(INADDR_ANY);
    // A default-constructed address also ends up here and counts as a wildcard, because its zeroed
    // bytes equal ::.
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
}

QString SocketAddress::host() const
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = family() == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr)
        : family() == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr)
                               : nullptr;
    if (!address || !inet_ntop(family(), address, text, sizeof text))
        return {};
    // The text is the normalised form, not what parse() was given: 2001:DB8:0:0:0:0:0:1 comes back
    // as 2001:db8::1.
    return QString::fromLatin1(text);
}
