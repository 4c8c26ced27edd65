/*
 * Exercises the rules a device directory must meet and its trip to JSON and back. The table tests
 * start from a directory supplied by the fixtures, make one change, and compare the outcome with
 * the row, so a failure points at that change. The clock is a constant passed both to the fixture
 * and to validate(), which keeps age limits independent of the real time. Checking happens in two
 * separate stages: fromJson() looks at member types and presence, while validate() looks at
 * limits, identity and age.
 */
#include "tailnet/DeviceDirectory.h"

#include "../support/DirectoryFixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using Change = std::function<void(DeviceDirectory&)>;
// QTest keeps column values as QVariants, so the function type has to be a registered metatype
// before addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Change)

namespace {

constexpr double kDay = 86400.0;
// Serves as both the directory's time and the caller's current time, so an unchanged fixture has
// an age of zero.
const PointInTime kNow = PointInTime::fromSecondsSinceReferenceDate(820'000'000.0);

// Builds a charging battery that is as fresh as kNow unless told otherwise, so a row that passes
// only a percentage tests the percentage alone.
ComputerBattery battery(qint64 percentage, PointInTime updatedAt = kNow)
{
    return ComputerBattery{percentage, true, updatedAt};
}

} // namespace

class DeviceDirectoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs one change with the message it must produce. The three messages tell which
    // stage refused the directory, so rows with two defects also fix the order of the stages:
    // directory, then entries, then battery.
    void validate_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("message"); // empty: valid

        const QString directory = QStringLiteral("Invalid device directory.");
        const QString entry = QStringLiteral("Invalid device directory entry.");
        const QString batteryMessage = QStringLiteral("Invalid computer battery status.");
        const QString valid;

        QTest::newRow("fixture") << Change([](DeviceDirectory&) {}) << valid;
        QTest::newRow("version 2") << Change([](DeviceDirectory& d) { d.version = 2; }) << directory;
        // Sixty-four upper-case hexadecimal digits satisfy the format, so this is refused because
        // it differs from the expected fingerprint, not for its shape.
        QTest::newRow("other fingerprint") << Change([](DeviceDirectory& d) { d.sourceFingerprint = QString(64, u'B'); }) << directory;
        // 't' takes one byte in UTF-8, so the character count here equals the byte count; 256 is
        // the last length accepted.
        QTest::newRow("256-byte tailnet name") << Change([](DeviceDirectory& d) { d.tailnetName = QString(256, u't'); }) << valid;
        QTest::newRow("257-byte tailnet name") << Change([](DeviceDirectory& d) { d.tailnetName = QString(257, u't'); }) << directory;
        QTest::newRow("empty tailnet name") << Change([](DeviceDirectory& d) { d.tailnetName.clear(); }) << valid;
        // The fixture's own peers are cleared first, otherwise they would add to the count. Ids
        // "0" to "127" are distinct and differ from "local", so only the count is under test.
        QTest::newRow("128 peers") << Change([](DeviceDirectory& d) {
            d.peers.clear();
            for (int i = 0; i < 128; ++i)
                d.peers.append(fixtures::device(QString::number(i)));
        }) << valid;
        QTest::newRow("129 peers") << Change([](DeviceDirectory& d) {
            d.peers.clear();
            for (int i = 0; i < 129; ++i)
                d.peers.append(fixtures::device(QString::number(i)));
        }) << directory;
        // The age limit works in both directions: a directory 29 days in the future is accepted
        // just like one 29 days in the past.
        QTest::newRow("29 days old") << Change([](DeviceDirectory& d) { d.updatedAt = kNow.addingSeconds(-29 * kDay); }) << valid;
        QTest::newRow("29 days ahead") << Change([](DeviceDirectory& d) { d.updatedAt = kNow.addingSeconds(29 * kDay); }) << valid;
        // The limit itself is excluded. Thirty days are 2,592,000 seconds, so updatedAt becomes
        // 817,408,000, which a double holds exactly; the boundary is therefore hit without
        // rounding.
        QTest::newRow("exactly 30 days old") << Change([](DeviceDirectory& d) { d.updatedAt = kNow.addingSeconds(-30 * kDay); }) << directory;
        QTest::newRow("31 days old") << Change([](DeviceDirectory& d) { d.updatedAt = kNow.addingSeconds(-31 * kDay); }) << directory;
        QTest::newRow("31 days ahead") << Change([](DeviceDirectory& d) { d.updatedAt = kNow.addingSeconds(31 * kDay); }) << directory;
        // Every ordered comparison with NaN is false, so a check that only asks whether the age is
        // too large would let this through. The row requires a refusal.
        QTest::newRow("NaN time") << Change([](DeviceDirectory& d) { d.updatedAt = PointInTime::fromSecondsSinceReferenceDate(qQNaN()); }) << directory;
        QTest::newRow("peer with the local id") << Change([](DeviceDirectory& d) { d.peers.append(fixtures::device(QStringLiteral("local"))); }) << directory;
        // Both copies are valid entries by themselves; only the repeated id makes the directory
        // invalid.
        QTest::newRow("two peers with one id") << Change([](DeviceDirectory& d) { d.peers.append(d.peers.first()); }) << directory;
        // This peer reuses the local id and also has no address. Getting the directory message
        // shows that ids are compared before the entries are checked one by one.
        QTest::newRow("duplicate id beats bad entry") << Change([](DeviceDirectory& d) {
            d.peers.append(fixtures::device(QStringLiteral("local"), {}));
        }) << directory;
        QTest::newRow("local without address") << Change([](DeviceDirectory& d) { d.local.addresses.clear(); }) << entry;
        // The address is acceptable and merely repeated, so the row fails on the count, one above
        // the limit of eight.
        QTest::newRow("peer with 9 addresses") << Change([](DeviceDirectory& d) { d.peers[0].addresses = QStringList(9, QStringLiteral("100.64.0.1")); }) << entry;
        QTest::newRow("peer with empty name") << Change([](DeviceDirectory& d) { d.peers[0].name.clear(); }) << entry;
        QTest::newRow("peer on a LAN address") << Change([](DeviceDirectory& d) { d.peers[0].addresses = {QStringLiteral("192.168.1.4")}; }) << entry;
        // Both ends of the range 0 to 100 are valid; the rows for 101 and -1 step just outside it.
        QTest::newRow("battery 0") << Change([](DeviceDirectory& d) { d.battery = battery(0); }) << valid;
        QTest::newRow("battery 100") << Change([](DeviceDirectory& d) { d.battery = battery(100); }) << valid;
        QTest::newRow("battery 101") << Change([](DeviceDirectory& d) { d.battery = battery(101); }) << batteryMessage;
        QTest::newRow("battery -1") << Change([](DeviceDirectory& d) { d.battery = battery(-1); }) << batteryMessage;
        // The battery carries its own time and is held to an age limit separately: the directory
        // here is still fresh, yet the old battery is refused.
        QTest::newRow("battery 31 days old") << Change([](DeviceDirectory& d) { d.battery = battery(50, kNow.addingSeconds(-31 * kDay)); }) << batteryMessage;
        QTest::newRow("bad entry beats bad battery") << Change([](DeviceDirectory& d) {
            d.battery = battery(101);
            d.peers[0].name.clear();
        }) << entry;
    }

    // Applies the row's change to a new fixture directory, validates it against the fixed time and
    // compares both success and message. An empty message in the row stands for success.
    void validate()
    {
        QFETCH(Change, change);
        QFETCH(QString, message);
        DeviceDirectory directory = fixtures::directory(kNow);
        change(directory);
        // Taken after the change, so that the later comparison shows what validate() did and not
        // what the row did.
        const DeviceDirectory before = directory;
        const auto result = directory.validate(fixtures::kHostFingerprint, kNow);
        QCOMPARE(result.ok(), message.isEmpty());
        if (!result.ok())
            QCOMPARE(result.error().message, message);
        // NaN is not equal to itself, so comparing the directory with its copy would fail in the
        // NaN row even though nothing was modified.
        if (std::isfinite(directory.updatedAt.secondsSinceReferenceDate()))
            QCOMPARE(directory, before); // validation changes nothing
    }

    // The rows spell the same fingerprint in ways that a lenient comparison might accept: other
    // letter case, separators, and surrounding space.
    void fingerprintMustMatchExactly_data()
    {
        QTest::addColumn<QString>("source");
        const QString upper = QStringLiteral("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
        QTest::newRow("lower case") << upper.toLower();
        QString colons;
        // Puts a colon before every pair except the first, giving "00:11:22" and so on: 64 digits
        // plus 31 colons make 95 characters.
        for (int i = 0; i < upper.size(); i += 2)
            colons += (i ? QStringLiteral(":") : QString()) + upper.mid(i, 2);
        QTest::newRow("colon separated") << colons;
        QTest::newRow("trailing space") << upper + u' ';
    }

    void fingerprintMustMatchExactly()
    {
        QFETCH(QString, source);
        const QString expected = QStringLiteral("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
        DeviceDirectory directory = fixtures::directory(kNow);
        directory.sourceFingerprint = expected;
        // Proves that the plain spelling is accepted, so the refusals below come from the changed
        // spelling alone.
        QVERIFY(directory.validate(expected, kNow).ok());
        directory.sourceFingerprint = source;
        QCOMPARE(directory.validate(expected, kNow).error().message, QStringLiteral("Invalid device directory."));
        // Even when the caller expects the same malformed text, the format rule refuses it.
        QCOMPARE(directory.validate(source, kNow).error().message, QStringLiteral("Invalid device directory."));
    }

    // QJsonObject returns its keys sorted, so the expected list is alphabetical. It also shows
    // that an unset battery leaves no member behind, not even a null.
    void writesEveryMemberAndNoOther()
    {
        DeviceDirectory directory = fixtures::directory(PointInTime::fromSecondsSinceReferenceDate(0));
        const QJsonObject json = directory.toJson();
        QCOMPARE(json.keys(), (QStringList{QStringLiteral("local"), QStringLiteral("peers"), QStringLiteral("sourceFingerprint"),
                                           QStringLiteral("tailnetName"), QStringLiteral("updatedAt"), QStringLiteral("version")}));
        const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
        // Looks at the text because a parsed number would hide its spelling: "0.0" would fail
        // here. The two endings allow the member to be followed by another or to come last.
        QVERIFY2(text.contains("\"updatedAt\":0,") || text.contains("\"updatedAt\":0}"), text.constData());
        QVERIFY(text.contains("\"version\":1"));

        // A negative, fractional time checks that moments before the reference date are written
        // unrounded, and false checks that isCharging is written even when it is not set.
        directory.battery = ComputerBattery{77, false, PointInTime::fromSecondsSinceReferenceDate(-1.5)};
        const QJsonObject withBattery = directory.toJson().value(QLatin1StringView("battery")).toObject();
        QCOMPARE(withBattery, (QJsonObject{{QLatin1StringView("percentage"), 77}, {QLatin1StringView("isCharging"), false},
                                           {QLatin1StringView("updatedAt"), -1.5}}));
    }

    void roundTrips_data()
    {
        QTest::addColumn<bool>("withBattery");
        QTest::newRow("without battery") << false;
        QTest::newRow("with battery") << true;
    }

    // Goes through compact text rather than handing the object straight over, so loss of digits
    // while printing or parsing numbers would show up as unequal directories.
    void roundTrips()
    {
        QFETCH(bool, withBattery);
        // Near 815,000,000 neighbouring doubles lie about 0.00000012 apart. The text needs enough
        // digits to give back the very same double, since the comparison at the end is exact.
        DeviceDirectory directory = fixtures::directory(PointInTime::fromSecondsSinceReferenceDate(815'000'000.123456789));
        if (withBattery)
            directory.battery = ComputerBattery{42, true, PointInTime::fromSecondsSinceReferenceDate(0.1)};
        const QByteArray text = QJsonDocument(directory.toJson()).toJson(QJsonDocument::Compact);
        const auto back = DeviceDirectory::fromJson(QJsonDocument::fromJson(text).object());
        QVERIFY(back.ok());
        QCOMPARE(back.value(), directory);
    }

    void batteryNullOrMissingReadsAsAbsent()
    {
        QJsonObject json = fixtures::directory(kNow).toJson();
        // Makes sure the first half really tests a missing member; the null case is set up
        // afterwards by inserting one.
        QVERIFY(!json.contains(QLatin1StringView("battery")));
        QVERIFY(DeviceDirectory::fromJson(json).ok());
        QCOMPARE(DeviceDirectory::fromJson(json).value().battery, std::nullopt);
        json.insert(QLatin1StringView("battery"), QJsonValue::Null);
        QVERIFY(DeviceDirectory::fromJson(json).ok());
        QCOMPARE(DeviceDirectory::fromJson(json).value().battery, std::nullopt);
    }

    void readingChecksTypes_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("value");
        // QTest stores a plain string literal as a QString, which is why the first value fits the
        // QString column without a wrapper.
        QTest::newRow("version as text") << "version" << QJsonValue(QStringLiteral("1"));
        // Must be refused, not cut down to 1, which would turn it into a supported version.
        QTest::newRow("version fractional") << "version" << QJsonValue(1.5);
        QTest::newRow("updatedAt as text") << "updatedAt" << QJsonValue(QStringLiteral("0"));
        QTest::newRow("tailnetName null") << "tailnetName" << QJsonValue(QJsonValue::Null);
        QTest::newRow("local as array") << "local" << QJsonValue(QJsonArray());
        QTest::newRow("peers as object") << "peers" << QJsonValue(QJsonObject());
        QTest::newRow("peer as text") << "peers" << QJsonValue(QJsonArray{QStringLiteral("peer")});
        QTest::newRow("peer missing members") << "peers" << QJsonValue(QJsonArray{QJsonObject()});
        QTest::newRow("battery as number") << "battery" << QJsonValue(50);
        // The other two members are well formed, so the fraction alone causes the failure.
        QTest::newRow("battery percentage fractional") << "battery"
            << QJsonValue(QJsonObject{{QLatin1StringView("percentage"), 50.5}, {QLatin1StringView("isCharging"), true},
                                      {QLatin1StringView("updatedAt"), 0}});
        QTest::newRow("battery missing isCharging") << "battery"
            << QJsonValue(QJsonObject{{QLatin1StringView("percentage"), 50}, {QLatin1StringView("updatedAt"), 0}});
    }

    // Replaces one member with the row's value and expects reading to fail, then removes that
    // member altogether. Only battery is optional: a missing "peers", for example, is an error and
    // not an empty list.
    void readingChecksTypes()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, value);
        QJsonObject json = fixtures::directory(kNow).toJson();
        json.insert(member, value);
        QVERIFY(!DeviceDirectory::fromJson(json).ok());
        json.remove(member);
        QCOMPARE(DeviceDirectory::fromJson(json).ok(), member == u"battery");
    }

    // Version 7 and a peer without addresses both break validate()'s rules but have the right JSON
    // types, so reading succeeds and returns them unchanged. Code that reads a directory has to
    // call validate() itself.
    void readingDoesNotValidate()
    {
        DeviceDirectory invalid = fixtures::directory(kNow);
        invalid.version = 7;
        invalid.peers[0].addresses.clear();
        const auto back = DeviceDirectory::fromJson(invalid.toJson());
        QVERIFY(back.ok());
        QCOMPARE(back.value(), invalid);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DeviceDirectoryTest)
#include "tst_DeviceDirectory.moc"
