/*
 * Converts the approved devices to and from their stored JSON. decode() tries the older array form
 * first and otherwise parses the versioned object, then holds the keys of both forms to the same
 * fingerprint check. The result is all or nothing: one bad entry rejects the whole record.
 */
#include "identity/DeviceTrustRecord.h"

#include "common/JsonObjectReader.h"
#include "identity/Fingerprint.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace DeviceTrustRecord {

namespace {

const QString kInvalidRecord = QStringLiteral("Invalid saved device permissions. No access was granted.");

// The older form: every listed device may only watch; duplicates collapse.
std::optional<DeviceAccessMap> decodeLegacyArray(QByteArrayView bytes)
{
    // Text that does not parse gives a null document, which is no array either, so decodeRecord()
    // gets to report the error.
    const QJsonDocument document = QJsonDocument::fromJson(bytes.toByteArray());
    if (!document.isArray())
        return std::nullopt;
    DeviceAccessMap devices;
    for (const QJsonValue& item : document.array()) {
        if (!item.isString())
            return std::nullopt;
        devices.insert(item.toString(), DeviceAccess::viewOnly);
    }
    return devices;
}

Result<DeviceAccessMap> decodeRecord(QByteArrayView bytes)
{
    const auto object = parseJsonObject(bytes);
    if (!object)
        return object.error();
    JsonObjectReader reader(object.value(), QStringLiteral("saved device permissions"));
    const qint64 version = reader.integer(QLatin1StringView("version"));
    const QJsonObject devicesObject = reader.object(QLatin1StringView("devices"));
    DeviceAccessMap devices;
    // Stops at the first bad entry, so the error describes that one.
    for (auto it = devicesObject.constBegin(); it != devicesObject.constEnd() && !reader.failed(); ++it) {
        const auto access = it.value().isString() ? deviceAccessFromName(it.value().toString()) : std::nullopt;
        if (!access)
            reader.fail(QLatin1StringView("devices"), QLatin1StringView("a map to \"viewOnly\" or \"viewAndControl\""));
        else
            devices.insert(it.key(), *access);
    }
    // Checked before the version, because a version that could not be read has no meaningful value
    // to compare.
    if (reader.failed())
        return reader.error();
    if (version != kVersion)
        return TessalError{kInvalidRecord};
    return devices;
}

} // namespace

Result<DeviceAccessMap> decode(QByteArrayView bytes)
{
    auto legacy = decodeLegacyArray(bytes);
    Result<DeviceAccessMap> devices = legacy ? Result<DeviceAccessMap>(std::move(*legacy)) : decodeRecord(bytes);
    if (!devices)
        return devices;
    for (const QString& key : devices.value().keys()) {
        // An empty optional differs from any key, so this one comparison rejects both text that is
        // no fingerprint and text in another form, such as lower case. DeviceTrust looks devices
        // up by exact match, so such a key would never be found by a canonical fingerprint.
        if (normalizeFingerprint(key) != key)
            return TessalError{kInvalidRecord};
    }
    return devices;
}

// Keys are written unchecked; a fingerprint that is not canonical would make decode() refuse the
// whole record next time.
QByteArray encode(const DeviceAccessMap& devices)
{
    QJsonObject devicesObject;
    for (auto it = devices.constBegin(); it != devices.constEnd(); ++it)
        devicesObject.insert(it.key(), deviceAccessName(it.value()));
    const QJsonObject record{
        {QLatin1StringView("version"), kVersion},
        {QLatin1StringView("devices"), devicesObject},
    };
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

} // namespace DeviceTrustRecord
