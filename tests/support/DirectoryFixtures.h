/*
 * Builds a filled-in DeviceDirectory with one local device and one peer, calling the device
 * builder for each. Results come back by value, so a test can alter its copy without touching
 * another's.
 */
#pragma once

#include "tailnet/DeviceDirectory.h"

// A small valid directory to change one thing in per test.
namespace fixtures {

inline const QString kHostFingerprint = QString(64, QLatin1Char('A'));

// The id also feeds the name and DNS name: "peer-1" becomes "Device peer-1" and
// "peer-1.tail1234.ts.net.", so distinct ids keep those fields distinct.
inline TailnetDevice device(const QString& id, QStringList addresses = {QStringLiteral("100.64.0.1")})
{
    TailnetDevice device;
    device.id = id;
    device.name = QStringLiteral("Device ") + id;
    device.dnsName = id + QStringLiteral(".tail1234.ts.net.");
    device.platform = QStringLiteral("linux");
    device.online = true;
    device.addresses = std::move(addresses);
    return device;
}

inline DeviceDirectory directory(PointInTime updatedAt)
{
    DeviceDirectory directory;
    directory.sourceFingerprint = kHostFingerprint;
    directory.updatedAt = updatedAt;
    directory.tailnetName = QStringLiteral("example.ts.net");
    directory.local = device(QStringLiteral("local"), {QStringLiteral("100.101.102.103"), QStringLiteral("fd7a:115c:a1e0::53")});
    directory.peers = {device(QStringLiteral("peer-1"), {QStringLiteral("100.64.0.2")})};
    return directory;
}

} // namespace fixtures
