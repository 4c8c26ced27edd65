/*
 * Wraps OpenSSL's one-shot digest, HMAC, random and comparison calls in Qt byte types. The
 * functions share no state and can be called in any order. Those that produce bytes allocate the
 * result first, let OpenSSL write into it and hand it out only after the call reports success, so
 * a caller must test the optional before using it.
 */
#include "common/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>

namespace {

constexpr qsizetype kSha256Bytes = 32;

} // namespace

std::optional<QByteArray> sha256(QByteArrayView bytes)
{
    // Left uninitialized because a successful call overwrites all 32 bytes; on failure the buffer
    // is dropped with its leftover content.
    QByteArray digest(kSha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), size_t(bytes.size()), reinterpret_cast<unsigned char*>(digest.data()), &length,
                   EVP_sha256(), nullptr)
            != 1
        || length != unsigned(kSha256Bytes)) {
        return std::nullopt;
    }
    return digest;
}

std::optional<QByteArray> hmacSha256(QByteArrayView key, QByteArrayView message)
{
    // OpenSSL takes the key length as an int; a longer key would be cut.
    if (key.size() > std::numeric_limits<int>::max())
        return std::nullopt;
    QByteArray mac(kSha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              size_t(message.size()), reinterpret_cast<unsigned char*>(mac.data()), &length)
        || length != unsigned(kSha256Bytes)) {
        return std::nullopt;
    }
    return mac;
}

std::optional<QByteArray> secureRandomBytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1)
        return std::nullopt;
    return bytes;
}

bool constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    // CRYPTO_memcmp takes one length for both sides, so with unequal sizes it would read past the
    // shorter one.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}
