/*
 * Converts a device directory to and from JSON and checks its values against fixed limits.
 * fromJson leaves the devices and the battery to their own fromJson functions and stops at the
 * first error. It judges types alone, so a decoded directory has to go through validate before its
 * values are relied on. validate takes the directory-wide rules first, then each device, then the
 * battery, and that order decides which message a directory with several faults gets.
 */
#include "tailnet/DeviceDirectory.h"

#include "common/JsonObjectReader.h"

#include <QJsonArray>
#include <QSet>

#include <cmath>

namespace {

constexpr qsizetype kFingerprintLength = 64;

// Lowercase digits fail. Fingerprints are compared as plain text in validate, where another
// spelling of the same value would not match.
bool isUpperHexFingerprint(const QString& text)
{
    if (text.size() != kFingerprintLength)
        return false;
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
    });
}

// Written so that a NaN fails as well.
bool isRecent(PointInTime time, PointInTime now)
{
    // The limit itself is already too far: a difference of 2,592,000 seconds, which is 30 days,
    // fails, and one second less passes.
    return std::abs(time.secondsSince(now)) < DeviceDirectory::kMaximumAgeSeconds;
}

// The set starts with the local id, so a peer that repeats this computer's id fails just as two
// equal peers do.
bool hasUniqueIds(const TailnetDevice& local, const QList<TailnetDevice>& peers)
{
    QSet<QString> ids{local.id};
    for (const TailnetDevice& peer : peers) {
        if (ids.contains(peer.id))
            return false;
        ids.insert(peer.id);
    }
    return true;
}

} // namespace

QJsonObject DeviceDirectory::toJson() const
{
    QJsonArray peerArray;
    for (const TailnetDevice& peer : peers)
        peerArray.append(peer.toJson());
    QJsonObject object{
        {QLatin1StringView("version"), version},
        {QLatin1StringView("sourceFingerprint"), sourceFingerprint},
        {QLatin1StringView("updatedAt"), updatedAt.secondsSinceReferenceDate()},
        {QLatin1StringView("tailnetName"), tailnetName},
        {QLatin1StringView("local"), local.toJson()},
        {QLatin1StringView("peers"), peerArray},
    };
    if (battery)
        object.insert(QLatin1StringView("battery"), battery->toJson());
    return object;
}

Result<DeviceDirectory> DeviceDirectory::fromJson(const QJsonObject& object)
{
    JsonObjectReader reader(object, QStringLiteral("device directory"));
    DeviceDirectory directory;
    directory.version = reader.integer(QLatin1StringView("version"));
    directory.sourceFingerprint = reader.string(QLatin1StringView("sourceFingerprint"));
    directory.updatedAt = reader.pointInTime(QLatin1StringView("updatedAt"));
    directory.tailnetName = reader.string(QLatin1StringView("tailnetName"));
    const QJsonObject localObject = reader.object(QLatin1StringView("local"));
    const QJsonArray peerArray = reader.array(QLatin1StringView("peers"));
    const auto batteryObject = reader.optionalObject(QLatin1StringView("battery"));
    // Asked before any nested object is decoded, so that a "local" of the wrong type is reported
    // as a fault of the directory and not of a device entry.
    if (reader.failed())
        return reader.error();

    auto localDevice = TailnetDevice::fromJson(localObject);
    if (!localDevice)
        return localDevice.error();
    directory.local = std::move(localDevice).value();

    directory.peers.reserve(peerArray.size());
    for (const QJsonValue& peerValue : peerArray) {
        // toObject() turns any other value into an empty object, which would hide that the array
        // itself holds the wrong type.
        if (!peerValue.isObject()) {
            reader.fail(QLatin1StringView("peers"), QLatin1StringView("an array of objects"));
            return reader.error();
        }
        auto peer = TailnetDevice::fromJson(peerValue.toObject());
        if (!peer)
            return peer.error();
        directory.peers.append(std::move(peer).value());
    }

    if (batteryObject) {
        auto reading = ComputerBattery::fromJson(*batteryObject);
        if (!reading)
            return reading.error();
        directory.battery = std::move(reading).value();
    }
    return directory;
}

Result<void> DeviceDirectory::validate(const QString& expectedFingerprint, PointInTime now) const
{
    // The chain stops at the first false test, so hasUniqueIds runs only on a list already within
    // kMaximumPeers. A malformed fingerprint fails even when it equals the expected one. The
    // tailnet name is measured in UTF-8 bytes: 128 letters "é" take two bytes each and just fit
    // into 256.
    const bool directoryValid = version == kFormatVersion
        && sourceFingerprint == expectedFingerprint
        && isUpperHexFingerprint(sourceFingerprint)
        && tailnetName.toUtf8().size() <= kMaximumTailnetNameBytes
        && peers.size() <= kMaximumPeers
        && isRecent(updatedAt, now)
        && hasUniqueIds(local, peers);
    if (!directoryValid)
        return TessalError{kInvalidDirectoryMessage};

    if (auto result = local.validate(); !result)
        return result;
    for (const TailnetDevice& peer : peers) {
        if (auto result = peer.validate(); !result)
            return result;
    }

    // A directory without a battery passes. The reading has its own time, so an old one fails even
    // in a directory that was just updated.
    if (battery && (battery->percentage < 0 || battery->percentage > 100 || !isRecent(battery->updatedAt, now)))
        return TessalError{kInvalidBatteryMessage};
    return {};
}
