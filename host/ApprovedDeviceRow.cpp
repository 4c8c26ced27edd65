/*
 * Builds the texts of the device list from a session's approved devices: one row for each map
 * entry, in the map's own order, with the state and access words chosen from the entry and from
 * the connected peer.
 */
#include "host/ApprovedDeviceRow.h"

#include "session/SecureSession.h"

QList<ApprovedDeviceRow> ApprovedDeviceRow::list(const SecureSession& secure)
{
    QList<ApprovedDeviceRow> rows;
    const auto& devices = secure.deviceAccess();
    for (auto device = devices.cbegin(); device != devices.cend(); ++device) {
        // A peer fingerprint alone is not enough: the session must also be connected at this
        // moment.
        const bool connected = secure.connected() && secure.peerFingerprint() == device.key();
        rows.append({device.key(), titleFor(device.key()),
                     connected ? QStringLiteral("Connected") : QStringLiteral("Approved"),
                     device.value() == DeviceAccess::viewAndControl ? QStringLiteral("View and control")
                                                                     : QStringLiteral("View only")});
    }
    return rows;
}

QString ApprovedDeviceRow::titleFor(const QString& fingerprint)
{
    // A fingerprint of fewer than 12 characters is shown whole, as left() stops at the end.
    return QStringLiteral("Device ") + fingerprint.left(kShownFingerprintCharacters);
}
