/*
 * Checks SHA-256, HMAC-SHA256, random bytes and the constant-time comparison against known answers
 * and simple properties. The hash, MAC and random functions return a result that may hold no
 * value, so a test either unwraps it or checks it as a boolean. One test switches OpenSSL's
 * default properties and has to switch them back before later fetches.
 */
#include "common/Crypto.h"

#include <QTest>

#include <openssl/evp.h>

class CryptoTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sha256KnownAnswer()
    {
        QCOMPARE(sha256("abc").value().toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        QCOMPARE(sha256("").value().toHex(), QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    }

    // RFC 4231 test cases 1 and 2.
    void hmacKnownAnswers()
    {
        QCOMPARE(hmacSha256(QByteArray(20, '\x0b'), "Hi There").value().toHex(),
                 QByteArray("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
        QCOMPARE(hmacSha256("Jefe", "what do ya want for nothing?").value().toHex(),
                 QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    }

    // Asking OpenSSL for FIPS implementations, which are not loaded, makes every
    // digest and MAC fetch fail: a real failure of the calls, not a stand-in.
    void failuresAreNotDigests()
    {
        // The null context is OpenSSL's default library context, shared by the process, so the
        // setting reaches the calls below.
        QVERIFY(EVP_set_default_properties(nullptr, "fips=yes") == 1);
        const auto digest = sha256("abc");
        const auto mac = hmacSha256("Jefe", "what do ya want for nothing?");
        // Restored before the results are checked: a failing QVERIFY returns at once and would
        // leave the tests that follow without digests.
        QVERIFY(EVP_set_default_properties(nullptr, "") == 1);
        QVERIFY(!digest);
        QVERIFY(!mac);
        // Back on the default implementations the same calls succeed again.
        QVERIFY(sha256("abc"));
        QVERIFY(hmacSha256("Jefe", "what do ya want for nothing?"));
    }

    void randomBytesDiffer()
    {
        const auto a = secureRandomBytes(32);
        const auto b = secureRandomBytes(32);
        QVERIFY(a && b);
        QCOMPARE(a->size(), 32);
        // Two independent 32-byte draws match with a chance of 1 in 2^256, so a match means
        // repeated output.
        QVERIFY(*a != *b);
    }

    void constantTimeEquality_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << QByteArray("abcd") << QByteArray("abcd") << true;
        QTest::newRow("last byte differs") << QByteArray("abcd") << QByteArray("abce") << false;
        // A comparison over the shorter length alone would call these two equal.
        QTest::newRow("prefix") << QByteArray("abc") << QByteArray("abcd") << false;
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    }

    void constantTimeEquality()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QCOMPARE(constantTimeEquals(a, b), equal);
    }
};

QTEST_GUILESS_MAIN(CryptoTest)
#include "tst_Crypto.moc"
