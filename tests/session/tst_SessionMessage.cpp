/*
 * Pins the JSON form of SessionMessage from both sides: raw text goes through decode and is
 * compared with a message built in code, and messages go through encode and are compared with
 * objects written out by hand. Each function whose name ends in _data fills a table, and Qt Test
 * runs the function of the same name without that ending once per row. Encoded messages are also
 * decoded again, so the two directions have to agree with each other as well as with the tables.
 */
#include "session/SessionMessage.h"

#include "../support/DirectoryFixtures.h"
#include "common/StrictBase64.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Lets a SessionMessage travel in a QVariant, which is how addColumn, newRow and QFETCH store and
// fetch the table cells. It has to stand at global scope, ahead of the first use as a column type.
Q_DECLARE_METATYPE(SessionMessage)

namespace {

// Starts from ofKind and lets the callback set further fields. Rows that pass no callback compare
// equal to JSON holding only a kind and version 1, so they also pin what ofKind fills in.
SessionMessage message(const QString& kind, const std::function<void(SessionMessage&)>& fill = {})
{
    SessionMessage m = SessionMessage::ofKind(kind);
    // A default-constructed std::function tests false, and calling it would throw.
    if (fill)
        fill(m);
    return m;
}

// Encodes and parses again with Qt's own reader, so the keys can be checked without
// SessionMessage::decode. A failed encode gives an empty object, which makes a later count of keys
// fail instead of reading a value that is not there.
QJsonObject encodedObject(const SessionMessage& m)
{
    const auto json = m.encode();
    if (!json)
        return {};
    return QJsonDocument::fromJson(json.value()).object();
}

// Base64 of the 32 bytes 0 to 31, which the proof row below builds in a loop. 32 bytes make 11
// groups of three, the last one short by a byte, so the text has 11 * 4 = 44 characters and ends
// in one '='.
const QByteArray kProof44 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

} // namespace

class SessionMessageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decodes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<SessionMessage>("expected");

        QTest::newRow("ping") << QByteArray(R"({"kind":"ping","version":1})") << message(QStringLiteral("ping"));
        // For an optional field, null means the same as a missing key. A required one differs:
        // refuses_data has a null kind that must fail.
        QTest::newRow("null text is absent") << QByteArray(R"({"kind":"hello","version":1,"text":null})") << message(QStringLiteral("hello"));
        QTest::newRow("every optional null")
            << QByteArray(R"({"kind":"k","version":1,"text":null,"index":null,"mid":null,"x":null,"y":null,"width":null,)"
                          R"("height":null,"proof":null,"directory":null,"control":null,"controlVersion":null})")
            << message(QStringLiteral("k"));
        // Keys match exactly: "Text" holds a number, which would be refused if it were taken for
        // "text", and "kindx" must not disturb "kind".
        QTest::newRow("unknown keys ignored")
            << QByteArray(R"({"kind":"pong","version":1,"extra":{"deep":[1,2]},"Text":5,"kindx":false})") << message(QStringLiteral("pong"));
        // decode reports the version it finds and does not reject one other than 1, so code that
        // cares about the version has to compare it itself.
        QTest::newRow("version 2 decodes") << QByteArray(R"({"kind":"ping","version":2})")
                                           << message(QStringLiteral("ping"), [](SessionMessage& m) { m.version = 2; });
        // The kind is free text to decode. Whoever handles the message must expect kinds it does
        // not know.
        QTest::newRow("unknown kind decodes") << QByteArray(R"({"kind":"teleport","version":1})") << message(QStringLiteral("teleport"));
        QTest::newRow("hello") << QByteArray(R"({"controlVersion":1,"text":"directory","version":1,"kind":"hello"})")
                               << message(QStringLiteral("hello"), [](SessionMessage& m) {
                                      m.text = QStringLiteral("directory");
                                      m.controlVersion = 1;
                                  });
        // 2147483647 is 2^31 - 1, the last value that fits; refuses_data has 2147483648, one more,
        // which must fail.
        QTest::newRow("index at 32-bit maximum")
            << QByteArray(R"({"kind":"ice","version":1,"text":"candidate:1","index":2147483647,"mid":"0"})")
            << message(QStringLiteral("ice"), [](SessionMessage& m) {
                   m.text = QStringLiteral("candidate:1");
                   m.index = 2147483647;
                   m.mid = QStringLiteral("0");
               });
        // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the plain
        // negative literal would have a wider type.
        QTest::newRow("index at 32-bit minimum") << QByteArray(R"({"kind":"ice","version":1,"index":-2147483648})")
                                                 << message(QStringLiteral("ice"), [](SessionMessage& m) { m.index = -2147483647 - 1; });
        QTest::newRow("input coordinates")
            << QByteArray(R"({"kind":"input","version":1,"text":"move","x":0.25,"y":-0.0})")
            << message(QStringLiteral("input"), [](SessionMessage& m) {
                   m.text = QStringLiteral("move");
                   m.x = 0.25;
                   m.y = -0.0;
               });
        // A coordinate written without a fraction is still a number and must be accepted; the two
        // fields hold floating-point values in the other rows.
        QTest::newRow("integer coordinates") << QByteArray(R"({"kind":"input","version":1,"x":3,"y":-4})")
                                             << message(QStringLiteral("input"), [](SessionMessage& m) {
                                                    m.x = 3;
                                                    m.y = -4;
                                                });
        QTest::newRow("geometry") << QByteArray(R"({"kind":"geometry","version":1,"width":1512,"height":982})")
                                  << message(QStringLiteral("geometry"), [](SessionMessage& m) {
                                         m.width = 1512;
                                         m.height = 982;
                                     });
        QTest::newRow("44-character proof") << ("{\"kind\":\"pair\",\"version\":1,\"proof\":\"" + kProof44 + "\"}")
                                            << message(QStringLiteral("pair"), [](SessionMessage& m) {
                                                   QByteArray bytes;
                                                   // Appends the bytes 0, 1, 2 up to 31, so a swapped,
                                                   // lost or repeated byte in the decoded proof would
                                                   // show in the comparison.
                                                   for (int i = 0; i < 32; ++i)
                                                       bytes.append(char(i));
                                                   m.proof = bytes;
                                               });
        // decode checks the encoding of a proof, not its length: two bytes pass. The explicit
        // length 2 is needed because the first byte is zero and would otherwise end the literal as
        // an empty string.
        QTest::newRow("short proof still decodes") << QByteArray(R"({"kind":"pair","version":1,"proof":"AAE="})")
                                                   << message(QStringLiteral("pair"), [](SessionMessage& m) { m.proof = QByteArray("\x00\x01", 2); });
        QTest::newRow("control permissionsRequired")
            << QByteArray(R"({"kind":"controlState","version":1,"control":"permissionsRequired"})")
            << message(QStringLiteral("controlState"), [](SessionMessage& m) { m.control = RemoteControlStatus::permissionsRequired; });
        // 1.0 counts as an integer because its value is whole; 1.5 is refused in the other table.
        QTest::newRow("whole-number version with fraction") << QByteArray(R"({"kind":"ping","version":1.0})") << message(QStringLiteral("ping"));
        // Blanks, tabs and newlines are accepted between tokens and around the object, but a
        // second object after the first is not, as refuses_data shows.
        QTest::newRow("white space") << QByteArray(" {\n \"kind\" : \"ping\" ,\t\"version\" : 1 }\n") << message(QStringLiteral("ping"));
    }

    void decodes()
    {
        QFETCH(QByteArray, json);
        QFETCH(SessionMessage, expected);
        const auto decoded = SessionMessage::decode(json);
        // The description can be evaluated even when the check passes, so the conditional keeps
        // error() from being read on a successful result. On failure the macro returns, and
        // value() below is not reached.
        QVERIFY2(decoded.ok(), decoded.ok() ? "" : qPrintable(decoded.error().message));
        QCOMPARE(decoded.value(), expected);
    }

    // Pairs JSON that must fail with a fragment the error has to contain. For a bad field that is
    // the key's name, so an error about the wrong field fails the row; when the text as a whole is
    // not one JSON object, it is "JSON".
    void refuses_data()
    {
        QTest::addColumn<QByteArray>("json");
        // The rows give plain literals for this column; Qt Test's stream operator turns a const
        // char* into a QString, matching the type declared here.
        QTest::addColumn<QString>("errorMentions");

        QTest::newRow("no version") << QByteArray(R"({"kind":"ping"})") << "version";
        QTest::newRow("no kind") << QByteArray(R"({"version":1})") << "kind";
        QTest::newRow("null kind") << QByteArray(R"({"kind":null,"version":1})") << "kind";
        QTest::newRow("kind as number") << QByteArray(R"({"kind":1,"version":1})") << "kind";
        QTest::newRow("version as text") << QByteArray(R"({"kind":"ping","version":"1"})") << "version";
        QTest::newRow("version fractional") << QByteArray(R"({"kind":"ping","version":1.5})") << "version";
        // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. It must be
        // refused, not wrapped to a negative number or rounded.
        QTest::newRow("version above 64 bits") << QByteArray(R"({"kind":"ping","version":9223372036854775808})") << "version";
        QTest::newRow("index above 32 bits") << QByteArray(R"({"kind":"ice","version":1,"index":2147483648})") << "index";
        // One below the 32-bit minimum of -2147483648, which the decodes table accepts.
        QTest::newRow("index below 32 bits") << QByteArray(R"({"kind":"ice","version":1,"index":-2147483649})") << "index";
        QTest::newRow("index fractional") << QByteArray(R"({"kind":"ice","version":1,"index":0.5})") << "index";
        QTest::newRow("index as text") << QByteArray(R"({"kind":"ice","version":1,"index":"0"})") << "index";
        QTest::newRow("mid as number") << QByteArray(R"({"kind":"ice","version":1,"mid":0})") << "mid";
        QTest::newRow("text as array") << QByteArray(R"({"kind":"hello","version":1,"text":["display"]})") << "text";
        QTest::newRow("x as text") << QByteArray(R"({"kind":"input","version":1,"x":"1"})") << "x";
        QTest::newRow("y as bool") << QByteArray(R"({"kind":"input","version":1,"y":true})") << "y";
        QTest::newRow("width fractional") << QByteArray(R"({"kind":"geometry","version":1,"width":10.5})") << "width";
        QTest::newRow("height as text") << QByteArray(R"({"kind":"geometry","version":1,"height":"9"})") << "height";
        QTest::newRow("controlVersion as bool") << QByteArray(R"({"kind":"hello","version":1,"controlVersion":true})") << "controlVersion";
        QTest::newRow("proof not base64") << QByteArray(R"({"kind":"pair","version":1,"proof":"not base64!"})") << "proof";
        // The same two bytes as the accepted "AAE=", without the padding: leaving out the '=' is
        // an error, not a shorthand.
        QTest::newRow("proof unpadded") << QByteArray(R"({"kind":"pair","version":1,"proof":"AAE"})") << "proof";
        QTest::newRow("proof as bytes array") << QByteArray(R"({"kind":"pair","version":1,"proof":[1,2]})") << "proof";
        QTest::newRow("control unknown") << QByteArray(R"({"kind":"controlState","version":1,"control":"unknown"})") << "control";
        // Names of the control state are compared with their case, so "Allowed" is not "allowed".
        QTest::newRow("control wrong case") << QByteArray(R"({"kind":"controlState","version":1,"control":"Allowed"})") << "control";
        QTest::newRow("directory as text") << QByteArray(R"({"kind":"directory","version":1,"directory":"x"})") << "directory";
        // The expected fragment is a key inside the nested object, so the error must name what the
        // directory lacks and not just "directory".
        QTest::newRow("directory incomplete") << QByteArray(R"({"kind":"directory","version":1,"directory":{"version":1}})") << "sourceFingerprint";
        // In a raw literal the escape reaches the parser as written. U+DC00 is the second half of
        // a surrogate pair and stands for no character alone; the error must name the field, not
        // call the whole text bad JSON.
        QTest::newRow("lone surrogate") << QByteArray(R"({"kind":"input","version":1,"text":"\udc00"})") << "text";
        // Valid JSON, but the top level has to be an object; an array around a good message is not
        // unwrapped.
        QTest::newRow("array") << QByteArray(R"([{"kind":"ping","version":1}])") << "JSON";
        QTest::newRow("not JSON") << QByteArray("ping") << "JSON";
        QTest::newRow("two objects") << QByteArray(R"({"kind":"ping","version":1}{})") << "JSON";
        // An ordinary literal, not a raw one, so that \xff becomes the byte 0xFF, which cannot
        // occur in UTF-8.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"kind\":\"p\xff\",\"version\":1}") << "JSON";
    }

    void refuses()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, errorMentions);
        const auto decoded = SessionMessage::decode(json);
        // Comes first because error() may be read only once the result is known to have failed.
        QVERIFY(!decoded.ok());
        QVERIFY2(decoded.error().message.contains(errorMentions), qPrintable(decoded.error().message));
    }

    // The JSON of every message the host writes, key by key.
    void hostMessages_data()
    {
        // Here the message is the input and the JSON object the expectation. The objects are put
        // together key by key, not taken from encode, so a renamed or dropped key shows up.
        QTest::addColumn<SessionMessage>("sent");
        QTest::addColumn<QJsonObject>("expected");

        // The two keys every message carries; each row adds its own to a copy.
        const auto base = [](const char* kind) {
            return QJsonObject{{QLatin1StringView("kind"), QLatin1StringView(kind)}, {QLatin1StringView("version"), 1}};
        };
        QJsonObject hello = base("hello");
        hello.insert(QLatin1StringView("text"), QLatin1StringView("display"));
        hello.insert(QLatin1StringView("controlVersion"), 1);
        QTest::newRow("hello") << message(QStringLiteral("hello"), [](SessionMessage& m) {
            m.text = QStringLiteral("display");
            m.controlVersion = 1;
        }) << hello;
        QTest::newRow("ping") << message(QStringLiteral("ping")) << base("ping");
        QTest::newRow("pong") << message(QStringLiteral("pong")) << base("pong");
        QTest::newRow("pairPending") << message(QStringLiteral("pairPending")) << base("pairPending");

        QJsonObject geometry = base("geometry");
        geometry.insert(QLatin1StringView("width"), 1920);
        geometry.insert(QLatin1StringView("height"), 1080);
        QTest::newRow("geometry") << message(QStringLiteral("geometry"), [](SessionMessage& m) {
            m.width = 1920;
            m.height = 1080;
        }) << geometry;

        // The order matters: entry i is paired with RemoteControlStatus(i) below, so index 3 ties
        // "permissionsRequired" to the enumerator of value 3. A status added or moved in the enum
        // needs the same change here and in the loop's bound.
        const char* controlNames[] = {"allowed", "viewOnly", "paused", "permissionsRequired", "preparing", "disconnected"};
        for (int i = 0; i < 6; ++i) {
            QJsonObject control = base("controlState");
            control.insert(QLatin1StringView("control"), QLatin1StringView(controlNames[i]));
            QTest::newRow(qPrintable(QStringLiteral("controlState ") + QLatin1StringView(controlNames[i])))
                << message(QStringLiteral("controlState"), [i](SessionMessage& m) { m.control = RemoteControlStatus(i); }) << control;
        }

        QJsonObject offer = base("offer");
        // The line ends inside the text must be written as escapes: hostMessages rejects any raw
        // newline byte in the output.
        offer.insert(QLatin1StringView("text"), QLatin1StringView("v=0\r\n"));
        QTest::newRow("offer") << message(QStringLiteral("offer"), [](SessionMessage& m) { m.text = QStringLiteral("v=0\r\n"); }) << offer;

        QJsonObject ice = base("ice");
        ice.insert(QLatin1StringView("text"), QLatin1StringView("candidate:1 1 UDP 1 100.64.0.1 5000 typ host"));
        // Zero is a value, not an absence: the key has to be written even though the index is 0.
        ice.insert(QLatin1StringView("index"), 0);
        ice.insert(QLatin1StringView("mid"), QLatin1StringView("video0"));
        QTest::newRow("ice") << message(QStringLiteral("ice"), [](SessionMessage& m) {
            m.text = QStringLiteral("candidate:1 1 UDP 1 100.64.0.1 5000 typ host");
            m.index = 0;
            m.mid = QStringLiteral("video0");
        }) << ice;

        const DeviceDirectory directory = fixtures::directory(PointInTime::fromSecondsSinceReferenceDate(0));
        QJsonObject directoryMessage = base("directory");
        // The expected member comes from the directory's own toJson, so this row checks that it is
        // embedded whole under the right key, not what its fields look like.
        directoryMessage.insert(QLatin1StringView("directory"), directory.toJson());
        QTest::newRow("directory") << message(QStringLiteral("directory"), [directory](SessionMessage& m) { m.directory = directory; })
                                   << directoryMessage;
    }

    void hostMessages()
    {
        QFETCH(SessionMessage, sent);
        QFETCH(QJsonObject, expected);
        const auto json = sent.encode();
        QVERIFY(json.ok());
        QVERIFY2(!json.value().contains('\n'), json.value().constData()); // compact
        // Unset fields are left out instead of written as null. The search covers the whole text,
        // so no row may contain that word in a value.
        QVERIFY2(!json.value().contains("null"), json.value().constData());
        const QJsonObject written = QJsonDocument::fromJson(json.value()).object();
        // keys() is sorted, so the order of writing does not matter, while both a missing and an
        // extra key fail here. Only then are the values compared one by one.
        QCOMPARE(written.keys(), expected.keys());
        for (const QString& key : expected.keys())
            QCOMPARE(written.value(key), expected.value(key));
        // Integers go out without a fraction.
        QVERIFY2(json.value().contains("\"version\":1") && !json.value().contains("1.0"), json.value().constData());
        QCOMPARE(SessionMessage::decode(json.value()).value(), sent);
    }

    // Sets all the optional fields at once, with values that are easy to damage: quotes and
    // characters beyond ASCII, a tiny exponent, negative integers, and an integer that a double
    // cannot hold.
    void encodesEveryField()
    {
        const SessionMessage full = message(QStringLiteral("everything"), [](SessionMessage& m) {
            m.text = QStringLiteral("t \"quoted\" ü 😀");
            m.index = -3;
            m.mid = QStringLiteral("m");
            m.x = 0.1;
            m.y = 1e-300;
            m.width = 9007199254740993LL; // beyond the exact range of a double
            m.height = -1;
            // In standard base64 three 0xFE bytes become "/v7+", so this proof contains both
            // characters in which the URL-safe alphabet differs.
            m.proof = QByteArray(32, '\xfe');
            m.directory = fixtures::directory(PointInTime::fromSecondsSinceReferenceDate(12.5));
            m.control = RemoteControlStatus::paused;
            m.controlVersion = 1;
        });
        const QJsonObject object = encodedObject(full);
        // The kind, the version and eleven optional fields. A new optional field has to be set
        // above and counted here.
        QCOMPARE(object.keys().size(), 13);
        QCOMPARE(object.value(QLatin1StringView("proof")).toString(), encodeBase64(QByteArray(32, '\xfe')));
        QCOMPARE(object.value(QLatin1StringView("control")).toString(), QStringLiteral("paused"));
        // value() can be taken without a check: had encoding failed, encodedObject would have
        // returned no keys and the count above would have ended the test.
        const auto back = SessionMessage::decode(full.encode().value());
        QVERIFY(back.ok());
        QCOMPARE(back.value(), full);
        // 9007199254740993 is 2^53 + 1; a detour through a double would give 9007199254740992.
        QCOMPARE(back.value().width, std::optional<qint64>(9007199254740993LL));
    }

    // JSON has no notation for NaN or infinity, so encode must report an error instead of writing
    // a substitute. The last row puts the infinity inside the nested directory, whose failure has
    // to reach the outer message.
    void nonFiniteNumbersFailToEncode_data()
    {
        QTest::addColumn<SessionMessage>("sent");
        QTest::newRow("x NaN") << message(QStringLiteral("input"), [](SessionMessage& m) { m.x = qQNaN(); });
        QTest::newRow("y infinite") << message(QStringLiteral("input"), [](SessionMessage& m) { m.y = -qInf(); });
        QTest::newRow("directory time infinite") << message(QStringLiteral("directory"), [](SessionMessage& m) {
            m.directory = fixtures::directory(PointInTime::fromSecondsSinceReferenceDate(qInf()));
        });
    }

    void nonFiniteNumbersFailToEncode()
    {
        QFETCH(SessionMessage, sent);
        const auto json = sent.encode();
        QVERIFY(!json.ok());
        QVERIFY(!json.error().message.isEmpty());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code, which a Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(SessionMessageTest)
#include "tst_SessionMessage.moc"
