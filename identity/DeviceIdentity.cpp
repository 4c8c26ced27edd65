/*
 * Creates, stores and reloads this computer's TLS key and self-signed certificate. generate()
 * assembles the certificate by hand from DER elements and signs it, while restore() parses the
 * result with OpenSSL and binds it to the key. loadOrCreate() sends stored and new identities
 * alike through restore(), so a new one reaches the store only after it has proved usable. The
 * private scalar travels in one fixed layout, public point first, that generate() writes and
 * importPrivateKey() reads.
 */
#include "identity/DeviceIdentity.h"

#include "common/Crypto.h"
#include "common/SensitiveBytes.h"
#include "common/StrictBase64.h"
#include "common/UniqueHandle.h"
#include "identity/DerEncoding.h"
#include "identity/SecretJson.h"
#include "identity/SecureStore.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// Under another account name loadOrCreate() would find nothing and create a new identity, with a
// new fingerprint for clients to pin.
const QString DeviceIdentity::kAccount = QStringLiteral("identity-v1");

namespace {

// An uncompressed point: the byte 0x04, then 32 bytes each of X and Y. With the 32-byte scalar
// behind it the private form is 65 + 32 = 97 bytes.
constexpr qsizetype kPublicKeyBytes = 65;
constexpr qsizetype kScalarBytes = 32;
constexpr qsizetype kPrivateKeyBytes = kPublicKeyBytes + kScalarBytes;
constexpr qsizetype kSerialDigestBytes = 15;
// One day in seconds, so the certificate is already valid on a peer whose clock runs up to a day
// behind.
constexpr qint64 kBackdateSeconds = 86'400;
// 3650 times 86,400. Leap days are not counted, so this ends slightly before ten calendar years.
constexpr qint64 kLifetimeSeconds = 315'360'000;
constexpr const char* kCurveName = "prime256v1";

const QString kCreateFailed = QStringLiteral("Could not create device identity.");
const QString kSignFailed = QStringLiteral("Could not sign device certificate.");
const QString kRestoreFailed = QStringLiteral("Could not restore device identity. Stored identity was not replaced.");

// DER content of the fixed template pieces.
const QByteArray kEcdsaWithSha256Oid = QByteArray::fromHex("2a8648ce3d040302");
const QByteArray kEcPublicKeyOid = QByteArray::fromHex("2a8648ce3d0201");
const QByteArray kPrime256v1Oid = QByteArray::fromHex("2a8648ce3d030107");
const QByteArray kCommonNameOid = QByteArray::fromHex("550403");
// The same text in each certificate made here, so devices differ by key, serial and fingerprint,
// not by name.
const QByteArray kCommonName = QByteArrayLiteral("Tessal device");

using PkeyPointer = UniqueHandle<EVP_PKEY, EVP_PKEY_free>;
using PkeyContextPointer = UniqueHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BignumPointer = UniqueHandle<BIGNUM, BN_clear_free>;
using X509Pointer = UniqueHandle<X509, X509_free>;

// The pointer is valid only while the array lives and is not modified.
const unsigned char* unsignedData(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

QByteArray algorithmIdentifier()
{
    // For ECDSA with SHA-256 the identifier holds the OID alone; X.509 wants the parameters left
    // out, not set to NULL.
    return der::element(der::kSequence, der::element(der::kObjectIdentifier, kEcdsaWithSha256Oid));
}

QByteArray name()
{
    // An X.509 name is a sequence of sets of type-and-value pairs. Here there is one set with one
    // pair, which avoids DER's sorting rule for sets.
    const QByteArray attribute = der::element(
        der::kSequence, der::element(der::kObjectIdentifier, kCommonNameOid) + der::element(der::kUtf8String, kCommonName));
    return der::element(der::kSequence, der::element(der::kSet, attribute));
}

QByteArray generalizedTime(const QDateTime& time)
{
    // The Z is a quoted literal, so formatting converts nothing by itself; without toUTC() a local
    // time would be labelled as UTC.
    const QString text = time.toUTC().toString(QStringLiteral("yyyyMMddHHmmss'Z'"));
    return der::element(der::kGeneralizedTime, text.toLatin1());
}

QByteArray subjectPublicKeyInfo(const QByteArray& publicKey)
{
    const QByteArray algorithm = der::element(
        der::kSequence, der::element(der::kObjectIdentifier, kEcPublicKeyOid) + der::element(der::kObjectIdentifier, kPrime256v1Oid));
    // The zero byte in front is the bit string's count of unused bits, not part of the key. The
    // content is therefore 66 bytes for a 65-byte point.
    return der::element(der::kSequence, algorithm + der::element(der::kBitString, QByteArray(1, '\0') + publicKey));
}

// Derives the serial from the public key, so the same key gives the same serial. The leading 0x01
// keeps the integer positive and minimally encoded whatever the digest starts with: 0x80 in front
// would read as negative, and 0x00 could be a redundant byte. The value is 1 + 15 = 16 bytes,
// within the 20 that X.509 allows.
std::optional<QByteArray> serialNumber(const QByteArray& publicKey)
{
    const auto digest = sha256(publicKey);
    if (!digest)
        return std::nullopt;
    return der::element(der::kInteger, QByteArray(1, '\x01') + digest->left(kSerialDigestBytes));
}

std::optional<QByteArray> exportPublicKey(EVP_PKEY* key)
{
    QByteArray bytes(kPublicKeyBytes, Qt::Uninitialized);
    size_t length = 0;
    // Both the length and the 0x04 marker are checked, because a compressed point has a different
    // size and prefix and would break the fixed offsets used later.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(bytes.data()),
                                        size_t(bytes.size()), &length) != 1
        || length != size_t(kPublicKeyBytes) || bytes.at(0) != '\x04') {
        return std::nullopt;
    }
    return bytes;
}

std::optional<SensitiveBytes> exportPrivateScalar(EVP_PKEY* key)
{
    BIGNUM* raw = nullptr;
    // With raw null, OpenSSL allocates the number and the caller owns it; BignumPointer takes it
    // over and clears it when freeing.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        return std::nullopt;
    const BignumPointer scalar(raw);
    SensitiveBytes bytes = SensitiveBytes::zeroed(kScalarBytes);
    // Pads with leading zeros to exactly 32 bytes. A plain conversion drops them, so a scalar
    // below 2^248 would come out short and no longer fit the fixed layout.
    if (BN_bn2binpad(scalar.get(), reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != int(kScalarBytes))
        return std::nullopt;
    return bytes;
}

// Signs in two calls: the first, with no output buffer, only asks for the largest possible size,
// and the second signs.
std::optional<QByteArray> sign(EVP_PKEY* key, const QByteArray& message)
{
    const UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, unsignedData(message), size_t(message.size())) != 1) {
        return std::nullopt;
    }
    QByteArray signature(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, unsignedData(message),
                       size_t(message.size()))
        != 1) {
        return std::nullopt;
    }
    // An ECDSA signature is DER with two integers of varying length, so the real size can be below
    // the maximum. Leftover bytes would end up inside the certificate's bit string.
    signature.truncate(qsizetype(length));
    return signature;
}

// A P-256 key from its 97-byte X9.63 form, only when the public point lies on
// the curve and belongs to the private scalar.
PkeyPointer importPrivateKey(const QByteArray& x963)
{
    // The size test comes first, so at(0) is never reached on an empty array and the offsets below
    // stay in range.
    if (x963.size() != kPrivateKeyBytes || x963.at(0) != '\x04')
        return nullptr;
    const QByteArray publicKey = x963.left(kPublicKeyBytes);
    // A secure number: the parameters built from it keep their copy of the
    // scalar in the part of their block that is wiped when freed.
    const BignumPointer scalar(BN_secure_new());
    // The scalar starts at offset 65, straight after the public point, and fills the last 32
    // bytes.
    if (!scalar || !BN_bin2bn(unsignedData(x963) + kPublicKeyBytes, int(kScalarBytes), scalar.get()))
        return nullptr;
    const UniqueHandle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> builder(OSSL_PARAM_BLD_new());
    if (!scalar || !builder
        || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1
        || OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.constData(),
                                            size_t(publicKey.size()))
            != 1
        || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
        return nullptr;
    }
    const UniqueHandle<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(builder.get()));
    const PkeyContextPointer context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1
        || EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return nullptr;
    }
    PkeyPointer key(raw);
    // fromdata takes the parts as given; the full check proves the point is on
    // the curve and is the scalar's own.
    const PkeyContextPointer checker(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!checker || EVP_PKEY_check(checker.get()) != 1)
        return nullptr;
    return key;
}

X509Pointer importCertificate(const QByteArray& derBytes)
{
    // d2i_X509 moves the cursor past what it parsed, which is what lets the check below compare it
    // with the end of the input.
    const unsigned char* cursor = unsignedData(derBytes);
    X509Pointer certificate(d2i_X509(nullptr, &cursor, long(derBytes.size())));
    // Trailing bytes would make the stored form differ from what is fingerprinted.
    if (!certificate || cursor != unsignedData(derBytes) + derBytes.size())
        return nullptr;
    return certificate;
}

} // namespace

// Declaring a destructor suppresses the implicit move operations, so "moving" a whole Saved copies
// it and both objects share the same byte arrays.
DeviceIdentity::Saved::~Saved()
{
    SensitiveBytes::wipe(privateKey);
}

SensitiveBytes DeviceIdentity::Saved::toJson() const
{
    // secretJson::write() takes views, so this buffer must outlive the call. The certificate's
    // base64 text is a temporary that lasts just until the call's full expression ends, which is
    // long enough because write() returns its own text.
    const SensitiveBytes key(privateKey.toBase64());
    // Members in the order Qt's compact JSON wrote them, which older records have.
    return secretJson::write({{QLatin1StringView("certificate"), certificate.toBase64()},
                              {QLatin1StringView("privateKey"), key.bytes()}});
}

Result<DeviceIdentity::Saved> DeviceIdentity::Saved::fromJson(QByteArrayView json)
{
    auto members = secretJson::read(json);
    if (!members)
        return members.error();
    // Finds one member by name and decodes it. Other names are ignored, and the first match is the
    // only one because secretJson::read() rejects repeated names.
    const auto member = [&](QLatin1StringView name) -> Result<QByteArray> {
        for (const secretJson::Member& each : members.value()) {
            if (QLatin1StringView(each.name) != name)
                continue;
            // Decoded into a buffer of its final size, which Saved wipes.
            auto bytes = decodeStrictBase64(QByteArrayView(each.value.bytes()));
            if (!bytes)
                return TessalError{QStringLiteral("Invalid saved device identity: \"%1\" must be base64 text").arg(name)};
            return std::move(*bytes);
        }
        return TessalError{QStringLiteral("Invalid saved device identity: \"%1\" is missing").arg(name)};
    };
    auto privateKey = member(QLatin1StringView("privateKey"));
    if (!privateKey)
        return privateKey.error();
    auto certificate = member(QLatin1StringView("certificate"));
    if (!certificate)
        return certificate.error();
    // Only the base64 has been checked so far; restore() judges sizes, key and certificate.
    return Saved{std::move(privateKey).value(), std::move(certificate).value()};
}

QDateTime DeviceIdentity::currentTime()
{
    return QDateTime::currentDateTimeUtc();
}

Result<DeviceIdentity> DeviceIdentity::loadOrCreate(SecureStore& store, const WallClock& clock)
{
    auto stored = store.read(kAccount);
    if (!stored)
        return stored.error();

    // Each path through this branch returns, so a damaged record surfaces as an error. Falling
    // through to generate() would change the fingerprint and lock out clients that pinned the old
    // one.
    if (stored.value()) {
        const SensitiveBytes json(std::move(*stored.value()));
        auto saved = Saved::fromJson(json.bytes());
        if (!saved)
            return saved.error();
        return restore(saved.value());
    }

    auto generated = generate(clock);
    if (!generated)
        return generated.error();
    // Restoring before writing keeps an unusable identity out of the store, where later starts
    // would find it and fail.
    auto identity = restore(generated.value());
    if (!identity)
        return identity.error();
    const SensitiveBytes json = generated.value().toJson();
    // If the write fails the new identity is dropped, so the caller never runs with one that would
    // be gone at the next start.
    if (auto written = store.write(kAccount, json.bytes()); !written)
        return written.error();
    return identity;
}

Result<DeviceIdentity::Saved> DeviceIdentity::generate(const WallClock& clock)
{
    const PkeyPointer key(EVP_EC_gen(kCurveName));
    if (!key)
        return TessalError{kCreateFailed};
    const auto publicKey = exportPublicKey(key.get());
    const auto privateScalar = exportPrivateScalar(key.get());
    if (!publicKey || !privateScalar)
        return TessalError{kCreateFailed};

    const QByteArray signatureAlgorithm = algorithmIdentifier();
    const QByteArray issuer = name();
    // The clock is supplied by the caller, which lets the validity period be fixed from outside.
    const QDateTime notBefore = clock().addSecs(-kBackdateSeconds);
    const QDateTime notAfter = clock().addSecs(kLifetimeSeconds);
    const QByteArray validity = der::element(der::kSequence, generalizedTime(notBefore) + generalizedTime(notAfter));
    const QByteArray publicKeyInfo = subjectPublicKeyInfo(*publicKey);
    // Versions count from zero, so 2 means X.509 v3. The bytes are a0 03 02 01 02.
    const QByteArray version = der::element(der::kContextZero, der::element(der::kInteger, QByteArray(1, '\x02')));
    const auto serial = serialNumber(*publicKey);
    if (!serial)
        return TessalError{kCreateFailed};

    // X.509 fixes this order. The name stands before the validity as issuer and again after it as
    // subject, which makes the certificate self-issued.
    const QByteArray tbsCertificate = der::element(
        der::kSequence, version + *serial + signatureAlgorithm + issuer + validity + issuer + publicKeyInfo);

    // The signature covers these exact bytes, including the outer sequence header. The same array
    // goes into the certificate below; changing anything in it after this point would invalidate
    // the signature.
    const auto signature = sign(key.get(), tbsCertificate);
    if (!signature)
        return TessalError{kSignFailed};

    // The algorithm appears a second time, outside the signed part, and X.509 requires both to be
    // equal. As with the key, a zero byte for unused bits precedes the signature.
    const QByteArray certificate = der::element(
        der::kSequence, tbsCertificate + signatureAlgorithm + der::element(der::kBitString, QByteArray(1, '\0') + *signature));
    // Written in place: growing would leave a copy of the scalar behind.
    QByteArray privateKey(kPrivateKeyBytes, Qt::Uninitialized);
    std::memcpy(privateKey.data(), publicKey->constData(), size_t(kPublicKeyBytes));
    // Bytes 0 to 64 hold the point and 65 to 96 the scalar, as importPrivateKey() expects.
    std::memcpy(privateKey.data() + kPublicKeyBytes, privateScalar->bytes().constData(), size_t(kScalarBytes));
    return Saved{std::move(privateKey), certificate};
}

Result<DeviceIdentity> DeviceIdentity::restore(const Saved& saved)
{
    PkeyPointer key = importPrivateKey(saved.privateKey);
    X509Pointer certificate = importCertificate(saved.certificate);
    if (!key || !certificate)
        return TessalError{kRestoreFailed};

    DeviceIdentity identity;
    // The shared pointer takes over the handle's deleter, so the key is freed once, when the last
    // copy of the identity goes.
    identity.m_key = std::shared_ptr<EVP_PKEY>(std::move(key));
    identity.m_x509 = std::shared_ptr<X509>(std::move(certificate));
    identity.m_certificate = saved.certificate;

    // Binding them as a TLS server would proves the key is the certificate's.
    const UniqueHandle<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_server_method()));
    // The context is a throwaway, freed on return; only the outcome of applyTo() matters.
    if (!context || !identity.applyTo(context.get()))
        return TessalError{kRestoreFailed};
    return identity;
}

// The certificate goes in first, so the key is then matched against it. OpenSSL takes its own
// references, so the context may outlive this identity. A failure stops at that step and can leave
// the context partly set up, so the caller should not go on using it.
bool DeviceIdentity::applyTo(SSL_CTX* context) const
{
    return SSL_CTX_use_certificate(context, m_x509.get()) == 1 && SSL_CTX_use_PrivateKey(context, m_key.get()) == 1
        && SSL_CTX_check_private_key(context) == 1;
}
