/*
 * Tests a Base64 decoder that accepts one spelling of each value and returns an empty optional for
 * anything else, along with its encoder. The table runs through both the text and the byte
 * overload, and a round trip covers the lengths.
 */
#include "common/StrictBase64.h"

#include <QTest>

Q_DECLARE_METATYPE(std::optional<QByteArray>)

class StrictBase64Test : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QByteArray>>("expected");

        // Empty input is valid and gives an empty array, which differs from the empty optional of
        // a refusal.
        QTest::newRow("empty") << "" << std::optional<QByteArray>(QByteArray());
        QTest::newRow("no padding") << "Zm9v" << std::optional<QByteArray>("foo");
        QTest::newRow("one pad") << "Zm8=" << std::optional<QByteArray>("fo");
        QTest::newRow("two pads") << "Zg==" << std::optional<QByteArray>("f");
        // The digits are 62, 63, 62, 63, whose 24 bits regroup as fb ff bf.
        QTest::newRow("plus and slash") << "+/+/" << std::optional<QByteArray>(QByteArray::fromHex("fbffbf"));
        QTest::newRow("missing padding") << "Zg" << std::optional<QByteArray>();
        QTest::newRow("three pads") << "Z===" << std::optional<QByteArray>();
        QTest::newRow("pad in the middle") << "Zg==Zm9v" << std::optional<QByteArray>();
        QTest::newRow("url alphabet") << "-_-_" << std::optional<QByteArray>();
        QTest::newRow("white space") << "Zm9v\n" << std::optional<QByteArray>();
        QTest::newRow("inner space") << "Zm 9v" << std::optional<QByteArray>();
        // "Z" is 011001 and "h" is 100001: the first eight bits give "f" and 0001 is left over.
        // Accepting it would make a second spelling of "Zg==".
        QTest::newRow("non-zero trailing bits") << "Zh==" << std::optional<QByteArray>();
        QTest::newRow("non-ascii") << QStringLiteral("Zm9é") << std::optional<QByteArray>();
        // U+0141's low byte is "A": only the whole character counts.
        QTest::newRow("letter beyond Latin-1") << QStringLiteral("Zm9\u0141") << std::optional<QByteArray>();
    }

    // The same rules for text and for Latin-1 bytes.
    void decode()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QByteArray>, expected);
        QCOMPARE(decodeStrictBase64(text), expected);
        // The view points into a temporary that lasts until this statement ends.
        QCOMPARE(decodeStrictBase64(QByteArrayView(text.toLatin1())), expected);
    }

    void roundTripsEveryLength()
    {
        QByteArray bytes;
        // Lengths 0 to 40 cover the three remainders modulo 3, and so zero, one and two pads.
        for (int length = 0; length <= 40; ++length) {
            const QString text = encodeBase64(bytes);
            QCOMPARE(text.size() % 4, 0);
            QCOMPARE(decodeStrictBase64(text), std::optional<QByteArray>(bytes));
            // Appended after the checks, so each pass tests exactly length bytes. The cast wraps
            // once the value drops below zero.
            bytes.append(char(0xff - length * 7));
        }
    }
};

QTEST_GUILESS_MAIN(StrictBase64Test)
#include "tst_StrictBase64.moc"
