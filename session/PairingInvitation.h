#pragma once

#include "common/PointInTime.h"
#include "common/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The pairing code this computer shows as a QR code. A new device reads it
// with its camera and proves over TLS that it did, with an HMAC keyed by the
// code's secret; the secret itself never crosses the network.
//
// The QR content is the invitation's compact JSON with the seven keys "type",
// "version", "address", "name", "hostFingerprint", "secret" (base64 of 32
// bytes) and "expiresAt" (seconds since 2001-01-01 UTC).
struct PairingInvitation {
    static constexpr double kLifetimeSeconds = 60.0;
    static constexpr qsizetype kSecretBytes = 32;
    static constexpr qsizetype kProofBytes = 32;
    static constexpr qsizetype kMaximumNameCharacters = 128;

    QString type = QStringLiteral("tessal-pairing");
    qint64 version = 1;
    QString address;
    QString name;
    QString hostFingerprint;
    QByteArray secret;
    PointInTime expiresAt;

    bool operator==(const PairingInvitation&) const = default;
};

// A new invitation with a fresh secret, expiring 60 seconds (or the given
// lifetime) after now. The name is cut to its first 128 user-perceived
// characters. Fails only when the system's secure random source cannot deliver.
Result<PairingInvitation> makeInvitation(const QString& address, const QString& name, const QString& hostFingerprint,
                                         PointInTime now, double lifetimeSeconds = PairingInvitation::kLifetimeSeconds);

// The exact QR message, or nothing when it cannot be encoded.
std::optional<QByteArray> invitationJSON(const PairingInvitation& invitation);

// HMAC-SHA256 keyed by the secret over "tessal-qr-pairing-v1" LF host
// fingerprint LF client fingerprint; nothing when the MAC cannot be made.
std::optional<QByteArray> pairingProof(const QByteArray& secret, const QString& hostFingerprint, const QString& clientFingerprint);

// Compares in constant time; no proof is valid when the expected one cannot be made.
bool isValidProof(const QByteArray& proof, const QByteArray& secret, const QString& hostFingerprint,
                  const QString& clientFingerprint);
