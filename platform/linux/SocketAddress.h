#pragma once

#include <QString>

#include <sys/socket.h>

#include <optional>

// A socket address made from a literal IPv4 or IPv6 address and a port. Host
// names are never resolved.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // Nothing unless the text is exactly one literal address.
    static std::optional<SocketAddress> parse(const QString& address, quint16 port);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    quint16 port() const;
    // 0.0.0.0 or ::, which would bind every address.
    bool isWildcard() const;
    // The address alone as text (no port, no brackets); empty for another family.
    QString host() const;
};
