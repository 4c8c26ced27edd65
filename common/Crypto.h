#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The few cryptographic primitives the host needs, on OpenSSL's libcrypto.

// Nothing when OpenSSL reports a failure: never a digest it did not finish.
std::optional<QByteArray> sha256(QByteArrayView bytes);
std::optional<QByteArray> hmacSha256(QByteArrayView key, QByteArrayView message);
// Bytes from the system's cryptographically secure generator, or nothing when
// it cannot deliver (never a weaker substitute).
std::optional<QByteArray> secureRandomBytes(qsizetype count);
// Compares in a time that depends on the length only, never on the contents.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);
