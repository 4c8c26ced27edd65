#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// A device is known by the fingerprint of its certificate: SHA-256 over the
// DER bytes as 64 upper-case hexadecimal digits, no separators. Empty when
// the digest cannot be made, which matches no stored or typed fingerprint.

QString fingerprint(QByteArrayView certificateDer);

// The canonical form of a stored or typed fingerprint: upper-cased, with white
// space, ":" and "-" dropped; nothing unless exactly 64 hexadecimal digits remain.
std::optional<QString> normalizeFingerprint(QStringView text);
