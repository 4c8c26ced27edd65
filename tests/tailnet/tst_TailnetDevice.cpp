/*
 * Checks a single tailnet device: its validity rules, the address and symbol chosen for it, and
 * its JSON form. Most tests alter a valid fixture device or supply a small table of inputs, then
 * compare one result. Reading JSON and validating are kept apart here too, so a device without
 * addresses can be read although validate() refuses it. Length limits count UTF-8 bytes, not
 * characters.
 */
#include "tailnet/TailnetDevice.h"

#include "../support/DirectoryFixtures.h"

#include <QJsonDocument>
#include <QTest>

// Registered so that a table column can hold an optional string and thus tell "no address" from an
// empty one.
Q_DECLARE_METATYPE(std::optional<QString>)

using Change = std::function<void(TailnetDevice&)>;
Q_DECLARE_METATYPE(Change)

class TailnetDeviceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows sit in pairs around each limit, the last accepted value next to the first refused one.
    // Only success is listed, because every refusal gives the same message.
    void validate_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("valid");

        // The inner function copies the list, because it is stored in the table and called long
        // after this helper has returned.
        const auto setAddresses = [](QStringList addresses) {
            return Change([addresses](TailnetDevice& d) { d.addresses = addresses; });
        };
        QTest::newRow("fixture") << Change([](TailnetDevice&) {}) << true;
        QTest::newRow("empty id") << Change([](TailnetDevice& d) { d.id.clear(); }) << false;
        QTest::newRow("256-byte id") << Change([](TailnetDevice& d) { d.id = QString(256, u'i'); }) << true;
        QTest::newRow("257-byte id") << Change([](TailnetDevice& d) { d.id = QString(257, u'i'); }) << false;
        QTest::newRow("empty name") << Change([](TailnetDevice& d) { d.name.clear(); }) << false;
        // 'é' takes two bytes in UTF-8, so 129 of them make 258 bytes and exceed the limit of 256,
        // although the character count is far below it. The next row's 128 make exactly 256.
        QTest::newRow("name counted in UTF-8 bytes") << Change([](TailnetDevice& d) { d.name = QString(129, u'é'); }) << false;
        QTest::newRow("256-byte name") << Change([](TailnetDevice& d) { d.name = QString(128, u'é'); }) << true;
        // The DNS name and platform may be empty, while the id and name may not.
        QTest::newRow("empty dnsName") << Change([](TailnetDevice& d) { d.dnsName.clear(); }) << true;
        QTest::newRow("253-byte dnsName") << Change([](TailnetDevice& d) { d.dnsName = QString(253, u'd'); }) << true;
        QTest::newRow("254-byte dnsName") << Change([](TailnetDevice& d) { d.dnsName = QString(254, u'd'); }) << false;
        QTest::newRow("empty platform") << Change([](TailnetDevice& d) { d.platform.clear(); }) << true;
        QTest::newRow("40-byte platform") << Change([](TailnetDevice& d) { d.platform = QString(40, u'p'); }) << true;
        QTest::newRow("41-byte platform") << Change([](TailnetDevice& d) { d.platform = QString(41, u'p'); }) << false;
        QTest::newRow("no address") << setAddresses({}) << false;
        // Repeating one address is accepted, so the rule limits the length of the list and does
        // not ask for distinct entries.
        QTest::newRow("8 addresses") << setAddresses(QStringList(8, QStringLiteral("100.64.0.1"))) << true;
        QTest::newRow("9 addresses") << setAddresses(QStringList(9, QStringLiteral("100.64.0.1"))) << false;
        QTest::newRow("100.64.0.1") << setAddresses({QStringLiteral("100.64.0.1")}) << true;
        QTest::newRow("fd7a:115c:a1e0::1") << setAddresses({QStringLiteral("fd7a:115c:a1e0::1")}) << true;
        QTest::newRow("100.128.0.1") << setAddresses({QStringLiteral("100.128.0.1")}) << false;
        QTest::newRow("192.168.1.4") << setAddresses({QStringLiteral("192.168.1.4")}) << false;
        QTest::newRow("fe80::1") << setAddresses({QStringLiteral("fe80::1")}) << false;
        QTest::newRow("127.0.0.1") << setAddresses({QStringLiteral("127.0.0.1")}) << false;
        QTest::newRow("::1") << setAddresses({QStringLiteral("::1")}) << false;
        // One unsuitable address makes the whole device invalid. makeDevice() avoids this by
        // filtering the reported addresses before a device is built from them.
        QTest::newRow("one bad among good") << setAddresses({QStringLiteral("100.64.0.1"), QStringLiteral("10.0.0.1")}) << false;
    }

    // Starts from a new fixture device for each row, so changes cannot add up. The message is read
    // only where a failure is expected and has already been confirmed.
    void validate()
    {
        QFETCH(Change, change);
        QFETCH(bool, valid);
        TailnetDevice device = fixtures::device(QStringLiteral("d"));
        change(device);
        const auto result = device.validate();
        QCOMPARE(result.ok(), valid);
        if (!valid)
            QCOMPARE(result.error().message, QStringLiteral("Invalid device directory entry."));
    }

    // An IPv4 address is preferred wherever it stands in the list; an IPv6 address is used only if
    // there is no IPv4 one, and an empty list gives no value.
    void preferredAddress_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("v4 after v6") << QStringList{QStringLiteral("fd7a:115c:a1e0::5"), QStringLiteral("100.100.1.2")}
                                     << std::optional<QString>(QStringLiteral("100.100.1.2"));
        QTest::newRow("only v6") << QStringList{QStringLiteral("fd7a:115c:a1e0::5")}
                                 << std::optional<QString>(QStringLiteral("fd7a:115c:a1e0::5"));
        QTest::newRow("first of two v4") << QStringList{QStringLiteral("100.64.0.9"), QStringLiteral("100.64.0.1")}
                                         << std::optional<QString>(QStringLiteral("100.64.0.9"));
        QTest::newRow("none") << QStringList{} << std::optional<QString>();
    }

    void preferredAddress()
    {
        QFETCH(QStringList, addresses);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(fixtures::device(QStringLiteral("d"), addresses).preferredAddress(), expected);
    }

    // The platform is matched as a whole and without regard to case, as "iOS" and "IOS" show.
    // Anything not recognised, including empty text, gets the desktop symbol.
    void symbolName_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("iOS") << "iOS" << "iphone";
        QTest::newRow("IOS") << "IOS" << "iphone";
        QTest::newRow("macOS") << "macOS" << "laptopcomputer";
        QTest::newRow("android") << "android" << "smartphone";
        QTest::newRow("Windows") << "Windows" << "desktopcomputer";
        QTest::newRow("linux") << "linux" << "desktopcomputer";
        QTest::newRow("empty") << "" << "desktopcomputer";
        // The trailing space is not trimmed, so this is no longer a match for iOS and falls back
        // to the desktop symbol.
        QTest::newRow("ios with space") << "ios " << "desktopcomputer";
    }

    void symbolName()
    {
        QFETCH(QString, platform);
        QFETCH(QString, symbol);
        // Only the platform is set. The device would not pass validate(), which shows that the
        // symbol can be asked for without a valid device.
        TailnetDevice device;
        device.platform = platform;
        QCOMPARE(device.symbolName(), symbol);
    }

    void jsonRoundTrip()
    {
        const TailnetDevice device = fixtures::device(QStringLiteral("x"), {QStringLiteral("100.64.0.1"), QStringLiteral("fd7a:115c:a1e0::1")});
        const QJsonObject json = device.toJson();
        // Keys come back sorted, hence the alphabetical list. Comparing the complete list catches
        // an extra member as well as a missing one.
        QCOMPARE(json.keys(), (QStringList{QStringLiteral("addresses"), QStringLiteral("dnsName"), QStringLiteral("id"),
                                           QStringLiteral("name"), QStringLiteral("online"), QStringLiteral("platform")}));
        const auto back = TailnetDevice::fromJson(json);
        QVERIFY(back.ok());
        QCOMPARE(back.value(), device);
    }

    // Rows hold only the text between the braces. Each invalid row has one defect, either a
    // missing member or a wrong type, and is otherwise complete.
    void jsonTypes_data()
    {
        QTest::addColumn<QByteArray>("members");
        QTest::addColumn<bool>("valid");
        QTest::newRow("all members") << QByteArray(R"("id":"a","name":"b","dnsName":"","platform":"","online":true,"addresses":["100.64.0.1"])") << true;
        // Reading ignores members it does not know. The empty address list is also accepted at
        // this stage.
        QTest::newRow("unknown member ignored") << QByteArray(R"("id":"a","name":"b","dnsName":"","platform":"","online":true,"addresses":[],"extra":[1])") << true;
        QTest::newRow("missing id") << QByteArray(R"("name":"b","dnsName":"","platform":"","online":true,"addresses":[])") << false;
        QTest::newRow("null id") << QByteArray(R"("id":null,"name":"b","dnsName":"","platform":"","online":true,"addresses":[])") << false;
        // The number 1 is not converted to true; the member has to be a JSON boolean.
        QTest::newRow("online as number") << QByteArray(R"("id":"a","name":"b","dnsName":"","platform":"","online":1,"addresses":[])") << false;
        QTest::newRow("address as number") << QByteArray(R"("id":"a","name":"b","dnsName":"","platform":"","online":true,"addresses":[1])") << false;
        QTest::newRow("addresses as string") << QByteArray(R"("id":"a","name":"b","dnsName":"","platform":"","online":true,"addresses":"x")") << false;
    }

    void jsonTypes()
    {
        QFETCH(QByteArray, members);
        QFETCH(bool, valid);
        const QJsonDocument document = QJsonDocument::fromJson("{" + members + "}");
        // Malformed row text would parse to an empty object, which fails to read anyway, so a
        // typing mistake in a row expecting failure would go unnoticed without this check.
        QVERIFY(document.isObject());
        QCOMPARE(TailnetDevice::fromJson(document.object()).ok(), valid);
    }
};

// A QCoreApplication is enough for these tests, and the moc include below supplies the meta-object
// code for the class above.
QTEST_GUILESS_MAIN(TailnetDeviceTest)
#include "tst_TailnetDevice.moc"
