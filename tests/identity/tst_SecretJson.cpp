/*
 * Checks a small JSON writer and reader for objects whose values are all strings, and the byte
 * holder those secret values live in. QTest calls a _data method first, then runs the method it is
 * named after once per row, so a new case is a new row. Rows of accepted input compare the members
 * found, in order, while refusals compare the whole error text, offset included. The last test
 * looks at the holder's memory directly, through pointers taken before it changes.
 */
#include "common/SensitiveBytes.h"
#include "identity/SecretJson.h"

#include <QTest>

#include <cstring>
#include <utility>

using Members = QList<std::pair<QByteArray, QByteArray>>;
// The alias is needed here: the comma inside the pair would split the macro's argument in two.
Q_DECLARE_METATYPE(Members)

namespace {

// Unwraps each value so that QCOMPARE can compare whole lists. The order is kept, so a reader that
// reordered members would fail.
Members plain(const std::vector<secretJson::Member>& members)
{
    Members result;
    for (const secretJson::Member& member : members)
        result.append({member.name, member.value.bytes()});
    return result;
}

} // namespace

class SecretJsonTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writesCompactJsonInOrder()
    {
        const SensitiveBytes json
            = secretJson::write({{QLatin1StringView("certificate"), "AAE="}, {QLatin1StringView("privateKey"), "q+/="}});
        // Base64 characters go out unescaped: the slash in q+/= stays bare, though the reader
        // accepts an escaped one too.
        QCOMPARE(json.bytes(), QByteArray(R"({"certificate":"AAE=","privateKey":"q+/="})"));
        QCOMPARE(secretJson::write({}).bytes(), QByteArray("{}"));
    }

    void reads_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<Members>("expected");
        QTest::newRow("compact") << QByteArray(R"({"a":"x","b":"y"})") << Members{{"a", "x"}, {"b", "y"}};
        QTest::newRow("empty object") << QByteArray("{}") << Members{};
        QTest::newRow("white space everywhere") << QByteArray(" {\n\t\"a\" : \"x\" ,\r\n \"b\":\"\"\n}\n ")
                                                << Members{{"a", "x"}, {"b", ""}};
        QTest::newRow("escaped slash, as some writers put base64")
            << QByteArray(R"({"k":"ab\/c\/"})") << Members{{"k", "ab/c/"}};
        QTest::newRow("every short escape") << QByteArray(R"({"k":"\"\\\b\f\n\r\t"})")
                                            << Members{{"k", "\"\\\b\f\n\r\t"}};
        // One character of each UTF-8 length, 1 to 4 bytes. The pair d83d de00 joins into one code
        // point, 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600, which is f0 9f 98 80.
        QTest::newRow("unicode escapes")
            << QByteArray(R"({"k":"\u0041\u00e9\u20ac\ud83d\ude00"})")
            << Members{{"k", QByteArray("A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")}};
        QTest::newRow("escape in a name") << QByteArray(R"({"\u006b":"v"})") << Members{{"k", "v"}};
    }

    void reads()
    {
        QFETCH(QByteArray, json);
        QFETCH(Members, expected);
        const auto members = secretJson::read(json);
        // The message argument may be evaluated even when the check passes, so error() is asked
        // for only after a failure.
        QVERIFY2(members.ok(), qPrintable(members.ok() ? QString() : members.error().message));
        QCOMPARE(plain(members.value()), expected);
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << QByteArray() << "Invalid JSON: expected an object";
        QTest::newRow("an array") << QByteArray("[]") << "Invalid JSON: expected an object";
        // Offsets count bytes from 0. This input fills 0 to 13, so 14 is its end, where the value
        // should begin.
        QTest::newRow("cut short") << QByteArray(R"({"privateKey":)") << "Invalid JSON: expected a string at offset 14";
        QTest::newRow("unterminated string") << QByteArray(R"({"k":"abc)") << "Invalid JSON: unterminated string at offset 6";
        QTest::newRow("number value") << QByteArray(R"({"k":1})") << "Invalid JSON: expected a string at offset 5";
        QTest::newRow("missing colon") << QByteArray(R"({"k" "v"})") << "Invalid JSON: expected ':' at offset 5";
        QTest::newRow("missing comma") << QByteArray(R"({"a":"x" "b":"y"})")
                                       << "Invalid JSON: expected ',' or '}' at offset 9";
        QTest::newRow("trailing comma") << QByteArray(R"({"a":"x",})") << "Invalid JSON: expected a string at offset 9";
        // A repeated name is reported only after its value has been read: that value closes at 15,
        // hence offset 16.
        QTest::newRow("named twice") << QByteArray(R"({"a":"x","a":"y"})")
                                     << "Invalid JSON: a member is named twice at offset 16";
        QTest::newRow("text after the object") << QByteArray(R"({"a":"x"} {})")
                                               << "Invalid JSON: text after the object at offset 10";
        QTest::newRow("raw line break") << QByteArray("{\"k\":\"a\nb\"}")
                                        << "Invalid JSON: control character in a string at offset 7";
        // The backslash is at 6 and the x at 7, so the offset lies just past the letter.
        QTest::newRow("unknown escape") << QByteArray(R"({"k":"\x41"})") << "Invalid JSON: invalid escape at offset 8";
        QTest::newRow("short unicode escape") << QByteArray(R"({"k":"\u41"})")
                                              << "Invalid JSON: invalid \\u escape at offset 8";
        // All four digits, at 8 to 11, are read before the surrogate is judged, so the offset is
        // 12.
        QTest::newRow("lone low surrogate") << QByteArray(R"({"k":"\udc00"})")
                                            << "Invalid JSON: invalid \\u escape at offset 12";
        QTest::newRow("high surrogate alone") << QByteArray(R"({"k":"\ud83dx"})")
                                              << "Invalid JSON: invalid \\u escape at offset 12";
        QTest::newRow("backslash at the end") << QByteArray(R"({"k":"\)") << "Invalid JSON: unterminated string at offset 6";
    }

    void refuses()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        const auto members = secretJson::read(json);
        QVERIFY(!members.ok());
        QCOMPARE(members.error().message, error);
    }

    void sensitiveBytesWipeWhatTheyAloneHold()
    {
        // Shared bytes stay intact for the other holder; this one lets go.
        const QByteArray kept("secret material");
        QByteArray shared = kept;
        SensitiveBytes::wipe(shared);
        QVERIFY(shared.isEmpty());
        QCOMPARE(kept, QByteArray("secret material"));

        // What a shortened buffer drops is zeroed where it lay.
        SensitiveBytes held = SensitiveBytes::zeroed(8);
        std::memcpy(held.data(), "ABCDEFGH", 8);
        const char* tail = held.bytes().constData() + 3;
        held.truncate(3);
        QCOMPARE(held.bytes(), QByteArray("ABC"));
        // The pointer was taken before truncate(), so this holds only while shortening keeps the
        // buffer in place: D to H must now be zeros.
        QCOMPARE(QByteArray(tail, 5), QByteArray(5, '\0'));

        // Moving hands the bytes over whole, in the same place.
        const char* place = held.bytes().constData();
        SensitiveBytes moved(std::move(held));
        // Reading the moved-from object is deliberate: it must be left empty, with no second hold
        // on the secret.
        QVERIFY(held.bytes().isEmpty());
        QCOMPARE(moved.bytes().constData(), place);
    }
};

QTEST_GUILESS_MAIN(SecretJsonTest)
#include "tst_SecretJson.moc"
