/*
 * Checks the pairing code a host shows and the proof a client derives from it. An invitation
 * carries address, name, host fingerprint, expiry and a random secret, and becomes one line of
 * JSON. The proof is an HMAC-SHA-256 keyed with that secret over a label and both fingerprints, so
 * it holds for one host and one client. The tests fix the exact keys, lengths and message bytes,
 * because both ends must agree on them.
 */
#include "session/PairingInvitation.h"

#include "common/StrictBase64.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QTest>

namespace {

// 64 hex digits, the length of a SHA-256 digest in text.
const QString kHost = QStringLiteral("0123456789ABCDEF").repeated(4);
const QString kClient = QString(64, u'C');
// Half a second is exact in binary, so the expiry can be compared without rounding.
const PointInTime kNow = PointInTime::fromSecondsSinceReferenceDate(819'000'000.5);

PairingInvitation invitation(const QString& name = QStringLiteral("Studio Mac"))
{
    const auto made = makeInvitation(QStringLiteral("100.101.102.103"), name, kHost, kNow);
    return made.value();
}

} // namespace

class PairingInvitationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void jsonHasExactlyTheSevenKeys()
    {
        const PairingInvitation made = invitation();
        const auto json = invitationJSON(made);
        QVERIFY(json);
        QVERIFY(!json->contains('\n'));
        const QJsonObject object = QJsonDocument::fromJson(*json).object();
        // QJsonObject returns its keys sorted, so this list is alphabetical.
        QCOMPARE(object.keys(), (QStringList{QStringLiteral("address"), QStringLiteral("expiresAt"), QStringLiteral("hostFingerprint"),
                                             QStringLiteral("name"), QStringLiteral("secret"), QStringLiteral("type"),
                                             QStringLiteral("version")}));
        QCOMPARE(object.value(QLatin1StringView("type")).toString(), QStringLiteral("tessal-pairing"));
        QCOMPARE(object.value(QLatin1StringView("version")).toInteger(), 1);
        QCOMPARE(object.value(QLatin1StringView("address")).toString(), QStringLiteral("100.101.102.103"));
        QCOMPARE(object.value(QLatin1StringView("name")).toString(), QStringLiteral("Studio Mac"));
        QCOMPARE(object.value(QLatin1StringView("hostFingerprint")).toString(), kHost);
        // Sixty seconds after kNow.
        QCOMPARE(object.value(QLatin1StringView("expiresAt")).toDouble(), 819'000'060.5);
        const QString secretText = object.value(QLatin1StringView("secret")).toString();
        // 32 bytes fill 11 Base64 groups of 4 characters, padding included: 44.
        QCOMPARE(secretText.size(), 44);
        QCOMPARE(decodeStrictBase64(secretText), std::optional<QByteArray>(made.secret));
        QCOMPARE(made.secret.size(), 32);
    }

    void secretsDiffer()
    {
        // Both calls get the same input, so the difference can come from the secret alone.
        QVERIFY(invitation().secret != invitation().secret);
    }

    void nameIsCutToUserPerceivedCharacters_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("200 letters") << QString(200, u'x') << QString(128, u'x');
        QTest::newRow("128 letters") << QString(128, u'x') << QString(128, u'x');
        QTest::newRow("short") << QStringLiteral("Mac") << QStringLiteral("Mac");
        QTest::newRow("empty") << QString() << QString();
        // e + combining acute + combining grave: one character, three code units.
        const QString accented = QStringLiteral("e\u0301\u0300");
        // 128 of these characters are 384 code units; a cut at 128 code units would keep 42 whole
        // characters and split the next.
        QTest::newRow("combining accents") << accented.repeated(130) << accented.repeated(128);
        // Each emoji is a surrogate pair, so the expected name has 256 code units.
        QTest::newRow("non-BMP emoji") << QStringLiteral("😀").repeated(129) << QStringLiteral("😀").repeated(128);
    }

    void nameIsCutToUserPerceivedCharacters()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(invitation(name).name, expected);
    }

    void nonFiniteExpiryHasNoJson()
    {
        PairingInvitation broken = invitation();
        // JSON has no notation for NaN, so the whole encoding is refused.
        broken.expiresAt = PointInTime::fromSecondsSinceReferenceDate(qQNaN());
        QCOMPARE(invitationJSON(broken), std::nullopt);
    }

    void proofs_data()
    {
        QTest::addColumn<QByteArray>("proof");
        QTest::addColumn<bool>("valid");
        const QByteArray secret = QByteArray::fromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
        const QByteArray label = "tessal-qr-pairing-v1";
        const QByteArray message = label + '\n' + kHost.toLatin1() + '\n' + kClient.toLatin1();
        // 20 bytes of label, two line feeds and two fingerprints of 64: 20 + 1 + 64 + 1 + 64 =
        // 150.
        QCOMPARE(message.size(), 150);
        QTest::newRow("right proof") << pairingProof(secret, kHost, kClient).value() << true;
        QTest::newRow("wrong secret") << pairingProof(QByteArray(32, '\x01'), kHost, kClient).value() << false;
        // The order of the fingerprints is part of the message, so the two roles cannot be
        // exchanged.
        QTest::newRow("fingerprints swapped") << pairingProof(secret, kClient, kHost).value() << false;
        QTest::newRow("trailing line feed") << pairingProof(secret, kHost, kClient + u'\n').value() << false;
        // A right beginning is not enough: the proof must be exactly 32 bytes, neither cut nor
        // extended.
        QTest::newRow("31 bytes") << pairingProof(secret, kHost, kClient).value().left(31) << false;
        QTest::newRow("33 bytes") << pairingProof(secret, kHost, kClient).value() + '\0' << false;
        QTest::newRow("empty") << QByteArray() << false;
        // Checked against an independent HMAC over the exact message bytes.
        QTest::newRow("independent HMAC") << QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha256) << true;
    }

    void proofs()
    {
        QFETCH(QByteArray, proof);
        QFETCH(bool, valid);
        // Must stay equal to the secret in proofs_data(), or the valid rows fail.
        const QByteArray secret = QByteArray::fromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
        QCOMPARE(isValidProof(proof, secret, kHost, kClient), valid);
    }
};

QTEST_GUILESS_MAIN(PairingInvitationTest)
#include "tst_PairingInvitation.moc"
