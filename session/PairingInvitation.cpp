/*
 * Creates the pairing invitation, encodes it for the QR code, and makes and checks the proof that
 * a device read it. makeInvitation() draws the secret that invitationJSON() carries to the device
 * and that keys pairingProof(); isValidProof() makes the same proof again and compares. It is
 * given no expiry time, so a true result does not tell whether the invitation has expired.
 */
#include "session/PairingInvitation.h"

#include "common/Crypto.h"
#include "common/JsonObjectReader.h"
#include "common/StrictBase64.h"
#include "common/UserPerceivedText.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Part of every proof's message, so changing it invalidates proofs from devices that use the old
// label.
constexpr QByteArrayView kProofLabel = "tessal-qr-pairing-v1";

} // namespace

Result<PairingInvitation> makeInvitation(const QString& address, const QString& name, const QString& hostFingerprint,
                                         PointInTime now, double lifetimeSeconds)
{
    const auto secret = secureRandomBytes(PairingInvitation::kSecretBytes);
    if (!secret)
        return TessalError{QStringLiteral("Could not create a pairing code.")};
    PairingInvitation invitation;
    invitation.address = address;
    invitation.name = firstUserPerceivedCharacters(name, PairingInvitation::kMaximumNameCharacters);
    invitation.hostFingerprint = hostFingerprint;
    invitation.secret = *secret;
    invitation.expiresAt = now.addingSeconds(lifetimeSeconds);
    return invitation;
}

std::optional<QByteArray> invitationJSON(const PairingInvitation& invitation)
{
    const QJsonObject object{
        {QLatin1StringView("type"), invitation.type},
        {QLatin1StringView("version"), invitation.version},
        {QLatin1StringView("address"), invitation.address},
        {QLatin1StringView("name"), invitation.name},
        {QLatin1StringView("hostFingerprint"), invitation.hostFingerprint},
        {QLatin1StringView("secret"), encodeBase64(invitation.secret)},
        {QLatin1StringView("expiresAt"), invitation.expiresAt.secondsSinceReferenceDate()},
    };
    // JSON has no NaN or infinity, and Qt would write null for such an expiry time.
    if (containsNonFiniteNumber(object))
        return std::nullopt;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> pairingProof(const QByteArray& secret, const QString& hostFingerprint, const QString& clientFingerprint)
{
    // The line feeds keep the fields apart: without them "ab" and "c" would give the same message
    // as "a" and "bc".
    const QByteArray message = kProofLabel.toByteArray() + '\n' + hostFingerprint.toUtf8() + '\n' + clientFingerprint.toUtf8();
    return hmacSha256(secret, message);
}

bool isValidProof(const QByteArray& proof, const QByteArray& secret, const QString& hostFingerprint,
                  const QString& clientFingerprint)
{
    const auto expected = pairingProof(secret, hostFingerprint, clientFingerprint);
    return expected && constantTimeEquals(proof, *expected);
}
