/*
 * Computes a certificate's fingerprint and brings other text to the same form, so that
 * fingerprints compare as plain strings. For instance "ab:cd-EF 01" becomes ABCDEF01, which is
 * then refused for having 8 digits instead of 64.
 */
#include "identity/Fingerprint.h"

#include "common/Crypto.h"

namespace {

constexpr qsizetype kFingerprintLength = 64;

} // namespace

QString fingerprint(QByteArrayView certificateDer)
{
    const auto digest = sha256(certificateDer);
    return digest ? QString::fromLatin1(digest->toHex().toUpper()) : QString();
}

std::optional<QString> normalizeFingerprint(QStringView text)
{
    QString result;
    result.reserve(kFingerprintLength);
    for (QChar c : text.toString().toUpper()) {
        if (c.isSpace() || c == u':' || c == u'-')
            continue;
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return std::nullopt;
        result.append(c);
    }
    if (result.size() != kFingerprintLength)
        return std::nullopt;
    return result;
}
