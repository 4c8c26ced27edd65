#pragma once

#include <QList>
#include <QString>

class SecureSession;

// One approved device as the device list shows it.
struct ApprovedDeviceRow {
    static constexpr qsizetype kShownFingerprintCharacters = 12;

    QString fingerprint;
    // "Device " and the fingerprint's first 12 characters.
    QString title;
    // "Connected" for the connected device, otherwise "Approved".
    QString state;
    // "View and control" or "View only".
    QString access;

    // Every approved device, in fingerprint order.
    static QList<ApprovedDeviceRow> list(const SecureSession& secure);
    static QString titleFor(const QString& fingerprint);

    bool operator==(const ApprovedDeviceRow&) const = default;
};
