/*
 * Checks that a device identity, a P-256 key with a self-signed certificate, is generated in one
 * fixed form, restored byte for byte and written to the secret store once. Two identities made
 * before the tests serve as shared read-only fixtures: one from a fixed clock, so its dates can be
 * predicted, and one whose parts are swapped in to build mismatched pairs. The certificate is
 * compared with OpenSSL's reading and with a hand-assembled encoding. Store tests make their own
 * fake backend and read its call log to see which operations ran, and in what order.
 */
#include "identity/DeviceIdentity.h"

#include "../support/FakeSecretBackend.h"
#include "common/Crypto.h"
#include "common/StrictBase64.h"
#include "common/UniqueHandle.h"
#include "identity/Fingerprint.h"
#include "identity/SecureStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

// Test data columns hold their values through Qt's metatype system, which is why these two types
// are declared here, at global scope as the macro requires.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(DeviceIdentity::Saved)

namespace {

// Returns an empty handle when OpenSSL cannot parse the bytes, so callers test it before use.
// Bytes after the certificate are not noticed here.
UniqueHandle<X509, X509_free> parse(const QByteArray& der)
{
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    return UniqueHandle<X509, X509_free>(d2i_X509(nullptr, &cursor, long(der.size())));
}

// The time is captured by value, so the clock stays valid after the caller's temporary QDateTime
// is gone.
DeviceIdentity::WallClock fixedClock(const QDateTime& time)
{
    return [time] { return time; };
}

// Reads the first entry only, so the caller checks that the name has exactly one. The entry and
// its data belong to the name and are not freed; the length is passed explicitly instead of
// relying on a terminating zero.
QString nameText(const X509_NAME* name)
{
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    return QString::fromUtf8(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

const QString kRestoreFailed = QStringLiteral("Could not restore device identity. Stored identity was not replaced.");

} // namespace

class DeviceIdentityTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests and their data functions, which can therefore build rows from
    // m_saved and m_other. The fixed time is what the literal dates in fixedPiecesAreByteExact are
    // derived from.
    void initTestCase()
    {
        const auto first = DeviceIdentity::generate(fixedClock(QDateTime(QDate(2026, 12, 16), QTime(10, 0), Qt::UTC)));
        const auto second = DeviceIdentity::generate();
        QVERIFY(first.ok() && second.ok());
        m_saved = first.value();
        m_other = second.value();
    }

    void certificateParsesAsTheTemplate()
    {
        const auto x509 = parse(m_saved.certificate);
        QVERIFY(x509);
        QCOMPARE(X509_get_version(x509.get()), 2L); // v3
        QCOMPARE(X509_get_signature_nid(x509.get()), NID_ecdsa_with_SHA256);
        QCOMPARE(X509_get_ext_count(x509.get()), 0);
        const ASN1_BIT_STRING* issuerUid = nullptr;
        const ASN1_BIT_STRING* subjectUid = nullptr;
        X509_get0_uids(x509.get(), &issuerUid, &subjectUid);
        QVERIFY(!issuerUid && !subjectUid);

        // Issuer and subject must both be the same single common name, as the certificate is
        // self-signed.
        for (const X509_NAME* name : {X509_get_issuer_name(x509.get()), X509_get_subject_name(x509.get())}) {
            QCOMPARE(X509_NAME_entry_count(name), 1);
            QCOMPARE(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 0))), NID_commonName);
            QCOMPARE(nameText(name), QStringLiteral("Tessal device"));
        }

        // The stored key is 97 bytes: a 65-byte uncompressed public point (0x04, 32 bytes of x, 32
        // of y) followed by the 32-byte private scalar. The first 65 bytes are thus the public
        // key.
        const QByteArray publicKey = m_saved.privateKey.left(65);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(x509.get());
        const QByteArray serialBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)), ASN1_STRING_length(serial));
        QCOMPARE(serialBytes.size(), 16);
        // The leading 0x01 keeps the serial positive and its length at 16 bytes whatever the hash
        // starts with. A hash byte in front could have its top bit set, which needs a padding byte
        // in DER, or be zero, which would be dropped.
        QCOMPARE(serialBytes.at(0), '\x01');
        QCOMPARE(serialBytes.mid(1), sha256(publicKey).value().left(15));

        const ASN1_TIME* notBefore = X509_get0_notBefore(x509.get());
        const ASN1_TIME* notAfter = X509_get0_notAfter(x509.get());
        QCOMPARE(ASN1_STRING_type(notBefore), V_ASN1_GENERALIZEDTIME);
        QCOMPARE(ASN1_STRING_type(notAfter), V_ASN1_GENERALIZEDTIME);
        int days = 0;
        int seconds = 0;
        QVERIFY(ASN1_TIME_diff(&days, &seconds, notBefore, notAfter));
        // Validity starts one day before the clock and ends 3650 days after it, which makes 3651
        // days in all.
        QCOMPARE(days, 3651);
        QCOMPARE(seconds, 0);

        EVP_PKEY* certificateKey = X509_get0_pubkey(x509.get());
        QVERIFY(certificateKey);
        QCOMPARE(EVP_PKEY_get_bits(certificateKey), 256);
        // Verifying with the certificate's own public key proves that it is self-signed. That key
        // is borrowed from x509 and must not be freed.
        QCOMPARE(X509_verify(x509.get(), certificateKey), 1);
    }

    // Everything but the key, the times and the signature is fixed.
    void fixedPiecesAreByteExact()
    {
        const QByteArray der = m_saved.certificate;
        const QByteArray publicKey = m_saved.privateKey.left(65);
        // The size varies only with the signature: 4 header bytes, 217 signed bytes, 12 for the
        // algorithm, 3 to open the bit string, then 70 to 72 of DER signature. That gives 306 to
        // 308.
        QVERIFY(der.size() >= 306 && der.size() <= 308);
        // The length field holds the size without these 4 bytes. For 306 bytes it is 302, or
        // 0x012E: the 01 is in the literal and the cast to char keeps the low byte 2E.
        QCOMPARE(der.left(4), QByteArray::fromHex("308201") + char(der.size() - 4));

        const QByteArray algorithm = QByteArray::fromHex("300a06082a8648ce3d040302");
        const QByteArray name = QByteArray::fromHex("30183116301406035504030c0d") + "Tessal device";
        // The signed part is assembled in certificate order, with the algorithm and the name
        // reused where they repeat. Its length byte d6 is 214, which with the 3 header bytes makes
        // 217. The dates are the fixed clock, 2026-12-16 10:00, minus one day and plus 3650 days;
        // three leap days make the latter 13 December 2036.
        QByteArray tbs = QByteArray::fromHex("3081d6") + QByteArray::fromHex("a003020102")
            + QByteArray::fromHex("021001") + sha256(publicKey).value().left(15) + algorithm + name
            + QByteArray::fromHex("3022180f") + "20261215100000Z" + QByteArray::fromHex("180f") + "20361213100000Z" + name
            + QByteArray::fromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200") + publicKey;
        QCOMPARE(tbs.size(), 217);
        QCOMPARE(der.mid(4, 217).toHex(), tbs.toHex());
        QCOMPARE(der.mid(221, 12), algorithm);
        QCOMPARE(der.at(233), '\x03');
        // The bit string's length counts the bytes after offset 234: for a 306-byte certificate
        // 71, one for the unused-bits count and 70 for the signature.
        QCOMPARE(der.at(234), char(der.size() - 235));
        QCOMPARE(der.mid(235, 2), QByteArray::fromHex("0030")); // no unused bits, then the DER signature
    }

    // The validity period crosses 2049, the last year for which X.509 uses the two-digit form. The
    // start in 2045 must have a four-digit year as well, so one format serves on both sides of
    // that limit.
    void timesUseGeneralizedTimeAfter2049()
    {
        const auto saved = DeviceIdentity::generate(fixedClock(QDateTime(QDate(2045, 6, 1), QTime(23, 59, 59), Qt::UTC)));
        QVERIFY(saved.ok());
        QVERIFY(saved.value().certificate.contains("20450531235959Z"));
        QVERIFY(saved.value().certificate.contains("20550530235959Z"));
    }

    void fingerprintMatchesOpenSsl()
    {
        const auto x509 = parse(m_saved.certificate);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // OpenSSL hashes the DER of the parsed certificate, which gives a SHA-256 value computed
        // independently of fingerprint(). Its 32 bytes become 64 upper-case hex digits.
        QVERIFY(X509_digest(x509.get(), EVP_sha256(), digest, &length));
        const QString expected = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex().toUpper());
        QCOMPARE(fingerprint(m_saved.certificate), expected);
        QCOMPARE(expected.size(), 64);
    }

    void restoreKeepsTheStoredBytes()
    {
        const auto identity = DeviceIdentity::restore(m_saved);
        // The conditional keeps error() from being called on a successful result.
        QVERIFY2(identity.ok(), identity.ok() ? "" : qPrintable(identity.error().message));
        QCOMPARE(identity.value().certificate(), m_saved.certificate);
        const auto roundTrip = DeviceIdentity::Saved::fromJson(m_saved.toJson().bytes());
        QVERIFY(roundTrip.ok());
        QCOMPARE(roundTrip.value().privateKey, m_saved.privateKey);
        QCOMPARE(roundTrip.value().certificate, m_saved.certificate);
    }

    // Records stored before were written by Qt's JSON classes; the form is kept.
    void recordsKeepTheirStoredForm()
    {
        // QJsonObject sorts its members by name, so "certificate" comes first in the expected
        // bytes although it is listed second here. Saved::toJson has to write that order and no
        // spaces, while fromJson must also accept the indented form.
        const QJsonObject object{{QLatin1StringView("privateKey"), encodeBase64(m_saved.privateKey)},
                                 {QLatin1StringView("certificate"), encodeBase64(m_saved.certificate)}};
        const QByteArray earlier = QJsonDocument(object).toJson(QJsonDocument::Compact);
        QCOMPARE(m_saved.toJson().bytes(), earlier);
        const auto indented = DeviceIdentity::Saved::fromJson(QJsonDocument(object).toJson(QJsonDocument::Indented));
        QVERIFY(indented.ok());
        QCOMPARE(indented.value().privateKey, m_saved.privateKey);
        QCOMPARE(indented.value().certificate, m_saved.certificate);
    }

    // Each row damages one half of a valid pair and leaves the other intact, so a refusal can be
    // traced to that one change.
    void restoreRefuses_data()
    {
        QTest::addColumn<DeviceIdentity::Saved>("saved");
        const auto withKey = [this](QByteArray key) { return DeviceIdentity::Saved{std::move(key), m_saved.certificate}; };
        const auto flip = [](QByteArray bytes, int at) {
            bytes[at] = char(bytes.at(at) ^ 0x01);
            return bytes;
        };
        QTest::newRow("another identity's key") << withKey(m_other.privateKey);
        QTest::newRow("96-byte key") << withKey(m_saved.privateKey.left(96));
        QTest::newRow("98-byte key") << withKey(m_saved.privateKey + '\0');
        QTest::newRow("compressed-point prefix") << withKey(QByteArray("\x02", 1) + m_saved.privateKey.mid(1));
        // Offset 40 lies in the y coordinate, bytes 33 to 64. Flipping a bit there leaves a key of
        // the right length and prefix, so only a curve check can refuse it.
        QTest::newRow("public point off the curve") << withKey(flip(m_saved.privateKey, 40));
        // Offset 90 lies in the scalar, bytes 65 to 96. The public point is still valid but no
        // longer belongs to this scalar.
        QTest::newRow("scalar of another point") << withKey(flip(m_saved.privateKey, 90));
        QTest::newRow("zero scalar") << withKey(m_saved.privateKey.left(65) + QByteArray(32, '\0'));
        QTest::newRow("empty key") << withKey(QByteArray());
        // A parser that stops at the end of the certificate would accept this row, so the whole
        // input has to be accounted for.
        QTest::newRow("certificate with a trailing byte") << DeviceIdentity::Saved{m_saved.privateKey, m_saved.certificate + '\0'};
        QTest::newRow("truncated certificate") << DeviceIdentity::Saved{m_saved.privateKey, m_saved.certificate.chopped(1)};
        QTest::newRow("another identity's certificate") << DeviceIdentity::Saved{m_saved.privateKey, m_other.certificate};
    }

    void restoreRefuses()
    {
        QFETCH(DeviceIdentity::Saved, saved);
        const auto identity = DeviceIdentity::restore(saved);
        QVERIFY(!identity.ok());
        QCOMPARE(identity.error().message, kRestoreFailed);
    }

    void loadOrCreateWritesOnceThenReads()
    {
        auto backend = std::make_shared<FakeSecretBackend>();
        SecureStore store(QString(SecureStore::kHostService), backend);
        const auto created = DeviceIdentity::loadOrCreate(store);
        QVERIFY(created.ok());
        // The read finds nothing, and the write then tries to update an existing item before it
        // adds a new one. The log is cleared afterwards so that the second call is seen to do a
        // single read.
        QCOMPARE(backend->calls, (QStringList{QStringLiteral("copy identity-v1"), QStringLiteral("update identity-v1"),
                                              QStringLiteral("add identity-v1")}));
        backend->calls.clear();
        const auto loaded = DeviceIdentity::loadOrCreate(store);
        QVERIFY(loaded.ok());
        QCOMPARE(backend->calls, QStringList{QStringLiteral("copy identity-v1")});
        QCOMPARE(loaded.value().certificate(), created.value().certificate());

        const QByteArray stored = backend->items.first();
        QVERIFY(!stored.contains('\n') && !stored.contains(' '));
        const auto saved = DeviceIdentity::Saved::fromJson(stored);
        QVERIFY(saved.ok());
        QCOMPARE(saved.value().privateKey.size(), 97);
    }

    // The rows fail at successive stages: JSON syntax, a missing member, base64 decoding, and
    // finally the key check in restore. The expected text is a part of the message, such as the
    // name of the offending member.
    void unreadableIdentityIsNeverReplaced_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("error");
        QTest::newRow("malformed JSON") << QByteArray("{\"privateKey\":") << "Invalid JSON";
        QTest::newRow("missing certificate") << QByteArray(R"({"privateKey":"AA=="})") << "certificate";
        QTest::newRow("key not base64") << QByteArray(R"({"privateKey":"***","certificate":"AA=="})") << "privateKey";
        // 97 bytes of 0x04 have the right length and prefix, so this record decodes and is refused
        // only when the identity is restored.
        QTest::newRow("key not P-256") << (DeviceIdentity::Saved{QByteArray(97, '\x04'), m_saved.certificate}.toJson().bytes())
                                       << kRestoreFailed;
    }

    void unreadableIdentityIsNeverReplaced()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, error);
        auto backend = std::make_shared<FakeSecretBackend>();
        const QString key = FakeSecretBackend::key(QString(SecureStore::kHostService), DeviceIdentity::kAccount);
        backend->items.insert(key, stored);
        SecureStore store(QString(SecureStore::kHostService), backend);
        const auto identity = DeviceIdentity::loadOrCreate(store);
        QVERIFY(!identity.ok());
        QVERIFY2(identity.error().message.contains(error), qPrintable(identity.error().message));
        QCOMPARE(backend->items.value(key), stored);
        // A lone copy call shows that no write was even attempted, which unchanged bytes alone
        // would not prove.
        QCOMPARE(backend->calls, QStringList{QStringLiteral("copy identity-v1")});
    }

    void storeFailuresArePassedOn()
    {
        auto backend = std::make_shared<FakeSecretBackend>();
        SecureStore store(QString(SecureStore::kHostService), backend);
        backend->copyFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 4};
        QCOMPARE(DeviceIdentity::loadOrCreate(store).error().message, QStringLiteral("Keychain read failed (4)."));
        // The read comes first, so its failure must be lifted before the write failure can be
        // reached.
        backend->copyFailure.reset();
        backend->addFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 9};
        QCOMPARE(DeviceIdentity::loadOrCreate(store).error().message, QStringLiteral("Keychain write failed (9)."));
        QVERIFY(backend->items.isEmpty());
    }

    void normalize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("expected");
        const QString canonical = QStringLiteral("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
        QString colons;
        for (int i = 0; i < 64; i += 2)
            colons += (i ? QStringLiteral(":") : QString()) + canonical.mid(i, 2).toLower();
        QTest::newRow("canonical") << canonical << std::optional<QString>(canonical);
        QTest::newRow("lower case with colons") << colons << std::optional<QString>(canonical);
        // Eight digits come from the literal and 56 from mid(8), making 64 once the dash, the
        // spaces and the newline are dropped.
        QTest::newRow("dashes and spaces") << QStringLiteral(" 0011-2233 ") + canonical.mid(8) + QStringLiteral("\n")
                                           << std::optional<QString>(canonical);
        QTest::newRow("63 digits") << canonical.left(63) << std::optional<QString>();
        QTest::newRow("65 digits") << canonical + u'0' << std::optional<QString>();
        // This is 64 characters long, so a length check alone would let it through.
        QTest::newRow("letter after F") << canonical.left(63) + u'G' << std::optional<QString>();
        // All 64 digits are present here; it is the dot that must cause the refusal, not be
        // skipped like a colon.
        QTest::newRow("other separator") << canonical.left(32) + u'.' + canonical.mid(32) << std::optional<QString>();
        QTest::newRow("empty") << QString() << std::optional<QString>();
    }

    void normalize()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(normalizeFingerprint(text), expected);
    }

private:
    DeviceIdentity::Saved m_saved;
    DeviceIdentity::Saved m_other;
};

QTEST_GUILESS_MAIN(DeviceIdentityTest)
#include "tst_DeviceIdentity.moc"
