#pragma once

#include "common/Result.h"
#include "identity/DeviceAccess.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecureStore.h"

#include <QObject>
#include <QStringList>

#include <optional>

// Which devices this computer has approved, and for what, together with this
// computer's own identity: the trust half of the secure session endpoint.
// The keychain item ("trusted-v1") is the truth; the in-memory copy is only
// ever replaced by a complete successful load or save, never edited in place.
//
// Main thread only.
class DeviceTrust : public QObject {
    Q_OBJECT
    // Approved fingerprints in ascending order: always the keys of deviceAccess.
    Q_PROPERTY(QStringList trusted READ trusted NOTIFY trustedChanged)

public:
    static const QString kAccount;

    explicit DeviceTrust(SecureStore store, QObject* parent = nullptr);

    QStringList trusted() const { return m_deviceAccess.keys(); }
    const DeviceAccessMap& deviceAccess() const { return m_deviceAccess; }
    const std::optional<DeviceIdentity>& identity() const { return m_identity; }

    // Loads (or on first use creates) the identity, then the approved devices.
    // A failure leaves no device approved.
    Result<void> loadTrust();
    // Writes the record and adopts it; on failure nothing changes.
    Result<void> saveTrust(const DeviceAccessMap& devices);

    // The access of an approved device; the fingerprint is compared exactly.
    std::optional<DeviceAccess> accessForDevice(const QString& fingerprint) const;
    // Fails with "Approve this device before granting control." for a device
    // that is not approved, writing nothing.
    Result<void> setDeviceAccess(const QString& fingerprint, DeviceAccess access);
    // Record side of revoking and approving a device.
    Result<void> revokeDevice(const QString& fingerprint);
    Result<void> approveDevice(const QString& fingerprint, DeviceAccess access);

Q_SIGNALS:
    // The identity was loaded or created: it goes from none to this
    // computer's identity once and never changes after that.
    void identityChanged();
    void trustedChanged();
    void deviceAccessChanged();
    // A device's access changed or its approval was revoked.
    void authorizationChanged();

private:
    void adopt(DeviceAccessMap devices);
    Result<void> saveChange(const std::function<void(DeviceAccessMap&)>& change);

    SecureStore m_store;
    std::optional<DeviceIdentity> m_identity;
    DeviceAccessMap m_deviceAccess;
};
