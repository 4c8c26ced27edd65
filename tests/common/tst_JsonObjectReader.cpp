/*
 * Tests reading typed values out of JSON. jsonInteger turns one value into an optional 64-bit
 * integer, JsonObjectReader reads named fields and remembers its first error, parseJsonObject
 * accepts a text that is one whole object, and containsNonFiniteNumber searches nested values. The
 * reader is used by making several reads in a row and then asking failed() or error(), so the
 * order of reads decides which error is seen.
 */
#include "common/JsonObjectReader.h"

#include <QJsonDocument>
#include <QTest>

// QTest stores table cells by meta-type, so the optional has to be declared before addColumn and
// QFETCH use it.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

QJsonObject parse(const QByteArray& json)
{
    // A parse error gives a null document and so an empty object, with no sign of failure to the
    // caller.
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class JsonObjectReaderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void integers_data()
    {
        QTest::addColumn<QByteArray>("literal");
        QTest::addColumn<std::optional<qint64>>("expected");

        QTest::newRow("one") << QByteArray("1") << std::optional<qint64>(1);
        QTest::newRow("negative") << QByteArray("-7") << std::optional<qint64>(-7);
        QTest::newRow("whole with fraction") << QByteArray("1.0") << std::optional<qint64>(1);
        QTest::newRow("exponent") << QByteArray("2e3") << std::optional<qint64>(2000);
        // An empty optional stands for "not an integer", here and in the rows below.
        QTest::newRow("fraction") << QByteArray("1.5") << std::optional<qint64>();
        // This value must not pass through a double: it would round to 2^63, the number that the
        // "above 64-bit" row expects to be refused.
        QTest::newRow("largest 64-bit") << QByteArray("9223372036854775807") << std::optional<qint64>(9223372036854775807LL);
        QTest::newRow("smallest 64-bit") << QByteArray("-9223372036854775808") << std::optional<qint64>(std::numeric_limits<qint64>::min());
        QTest::newRow("above 64-bit") << QByteArray("9223372036854775808") << std::optional<qint64>();
        QTest::newRow("huge") << QByteArray("1e300") << std::optional<qint64>();
        QTest::newRow("string") << QByteArray("\"1\"") << std::optional<qint64>();
        QTest::newRow("boolean") << QByteArray("true") << std::optional<qint64>();
    }

    void integers()
    {
        QFETCH(QByteArray, literal);
        QFETCH(std::optional<qint64>, expected);
        const QJsonObject object = parse("{\"n\":" + literal + "}");
        // Shows that the literal parsed. Without it, a malformed one would give an empty object
        // and satisfy the rows that expect no integer.
        QVERIFY(object.contains(QLatin1StringView("n")));
        QCOMPARE(jsonInteger(object.value(QLatin1StringView("n"))), expected);
    }

    void keepsOnlyTheFirstError()
    {
        JsonObjectReader reader(parse(R"({"a":1,"b":"x"})"), QStringLiteral("record"));
        // The field holds the number 1, so the read returns a null string and records the error.
        QCOMPARE(reader.string(QLatin1StringView("a")), QString());
        QVERIFY(reader.failed());
        QCOMPARE(reader.error().message, QStringLiteral("Invalid record: \"a\" must be a string"));
        // Later reads return defaults and leave the first error in place.
        QCOMPARE(reader.string(QLatin1StringView("b")), QString());
        QCOMPARE(reader.error().message, QStringLiteral("Invalid record: \"a\" must be a string"));
    }

    void missingAndNull()
    {
        JsonObjectReader reader(parse(R"({"present":null})"), QStringLiteral("record"));
        // For an optional string, null and absent both mean no value and neither is an error. The
        // required read of the same null field below does fail.
        QCOMPARE(reader.optionalString(QLatin1StringView("present")), std::nullopt);
        QCOMPARE(reader.optionalString(QLatin1StringView("absent")), std::nullopt);
        QVERIFY(!reader.failed());
        reader.string(QLatin1StringView("present"));
        QCOMPARE(reader.error().message, QStringLiteral("Invalid record: \"present\" must be a string"));

        JsonObjectReader missing(parse("{}"), QStringLiteral("record"));
        // An absent field gets its own message, unlike a field that is present with the wrong
        // type.
        missing.integer(QLatin1StringView("version"));
        QCOMPARE(missing.error().message, QStringLiteral("Invalid record: \"version\" is missing"));
    }

    void refusesLoneSurrogates()
    {
        JsonObjectReader reader(parse(R"({"t":"\ud800x","ok":"\ud83d\ude00"})"), QStringLiteral("record"));
        // The good field is read first, because after an error later reads return defaults.
        QCOMPARE(reader.optionalString(QLatin1StringView("ok")), std::optional<QString>(QStringLiteral("😀")));
        QVERIFY(!reader.failed());
        reader.optionalString(QLatin1StringView("t"));
        QVERIFY(reader.failed());
    }

    void parsesOnlyObjects_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("isObject");
        QTest::newRow("object") << QByteArray("{}") << true;
        QTest::newRow("array") << QByteArray("[]") << false;
        QTest::newRow("number") << QByteArray("1") << false;
        QTest::newRow("trailing bytes") << QByteArray("{} x") << false;
        QTest::newRow("truncated") << QByteArray("{\"a\":") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void parsesOnlyObjects()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, isObject);
        const auto object = parseJsonObject(json);
        QCOMPARE(object.ok(), isObject);
        if (!isObject)
            QVERIFY(object.error().message.startsWith(QStringLiteral("Invalid JSON")));
    }

    void findsNonFiniteNumbers()
    {
        QVERIFY(!containsNonFiniteNumber(QJsonObject{{QLatin1StringView("a"), 1.5}}));
        // JSON text cannot express NaN or infinity, so the values are built in code. This NaN lies
        // inside an object in an array in an object, which takes a recursive search to find.
        const QJsonObject nested{{QLatin1StringView("a"), QJsonArray{1, QJsonObject{{QLatin1StringView("b"), qQNaN()}}}}};
        QVERIFY(containsNonFiniteNumber(nested));
        QVERIFY(containsNonFiniteNumber(QJsonValue(qInf())));
    }
};

QTEST_GUILESS_MAIN(JsonObjectReaderTest)
#include "tst_JsonObjectReader.moc"
