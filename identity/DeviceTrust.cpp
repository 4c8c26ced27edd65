/*
 * Keeps the approved devices in memory in step with their stored record and announces changes.
 * Edits are made on a copy, which saveTrust() writes first and adopt() then installs, so a failed
 * write leaves memory and signals untouched. Call loadTrust() before editing: an edit writes the
 * whole in-memory map and would otherwise replace the stored devices.
 */
#include "identity/DeviceTrust.h"

#include "identity/DeviceTrustRecord.h"

const QString DeviceTrust::kAccount = QStringLiteral("trusted-v1");

DeviceTrust::DeviceTrust(SecureStore store, QObject* parent) : QObject(parent), m_store(std::move(store)) {}

Result<void> DeviceTrust::loadTrust()
{
    if (!m_identity) {
        auto identity = DeviceIdentity::loadOrCreate(m_store);
        if (!identity)
            return identity.error();
        m_identity = std::move(identity).value();
        Q_EMIT identityChanged();
    }

    // Cleared before reading, so any error below leaves nobody approved. On a reload with approved
    // devices, listeners see the empty map first.
    adopt({});
    auto stored = m_store.read(kAccount);
    if (!stored)
        return stored.error();
    if (!stored.value())
        return {};
    auto devices = DeviceTrustRecord::decode(*stored.value());
    if (!devices)
        return devices.error();
    adopt(std::move(devices).value());
    return {};
}

Result<void> DeviceTrust::saveTrust(const DeviceAccessMap& devices)
{
    if (auto written = m_store.write(kAccount, DeviceTrustRecord::encode(devices)); !written)
        return written;
    adopt(devices);
    return {};
}

std::optional<DeviceAccess> DeviceTrust::accessForDevice(const QString& fingerprint) const
{
    const auto found = m_deviceAccess.constFind(fingerprint);
    if (found == m_deviceAccess.constEnd())
        return std::nullopt;
    return found.value();
}

Result<void> DeviceTrust::setDeviceAccess(const QString& fingerprint, DeviceAccess access)
{
    if (!m_deviceAccess.contains(fingerprint))
        return TessalError{QStringLiteral("Approve this device before granting control.")};
    return saveChange([&](DeviceAccessMap& devices) { devices.insert(fingerprint, access); });
}

Result<void> DeviceTrust::revokeDevice(const QString& fingerprint)
{
    // Removing an unknown fingerprint changes nothing in the map, yet the record is still written
    // and authorizationChanged still sent.
    return saveChange([&](DeviceAccessMap& devices) { devices.remove(fingerprint); });
}

// Goes straight to saveTrust(), so unlike saveChange() it sends no authorizationChanged.
Result<void> DeviceTrust::approveDevice(const QString& fingerprint, DeviceAccess access)
{
    DeviceAccessMap devices = m_deviceAccess;
    devices.insert(fingerprint, access);
    return saveTrust(devices);
}

Result<void> DeviceTrust::saveChange(const std::function<void(DeviceAccessMap&)>& change)
{
    DeviceAccessMap devices = m_deviceAccess;
    change(devices);
    if (auto saved = saveTrust(devices); !saved)
        return saved;
    Q_EMIT authorizationChanged();
    return {};
}

void DeviceTrust::adopt(DeviceAccessMap devices)
{
    if (devices == m_deviceAccess)
        return;
    const bool keysChanged = devices.keys() != m_deviceAccess.keys();
    // Replaced before any signal, so slots already read the new map. Moving a device from viewOnly
    // to viewAndControl keeps the keys and sends deviceAccessChanged alone.
    m_deviceAccess = std::move(devices);
    Q_EMIT deviceAccessChanged();
    if (keysChanged)
        Q_EMIT trustedChanged();
}
