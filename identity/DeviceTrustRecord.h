#pragma once

#include "common/Result.h"
#include "identity/DeviceAccess.h"

#include <QByteArray>

// The stored record of approved devices (keychain account "trusted-v1"):
//
//   {"version": 2, "devices": {"<fingerprint>": "viewOnly" | "viewAndControl", ...}}
//
// An older form, a JSON array of fingerprint strings, is still read; every
// device in it is view only. Fingerprints must be in canonical form.
namespace DeviceTrustRecord {

inline constexpr qint64 kVersion = 2;

// Fails with the JSON reader's error, or with "Invalid saved device
// permissions. No access was granted." for a wrong version or a fingerprint
// that is not canonical.
Result<DeviceAccessMap> decode(QByteArrayView bytes);
QByteArray encode(const DeviceAccessMap& devices);

} // namespace DeviceTrustRecord
