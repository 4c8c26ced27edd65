/*
 * Feeds Tailscale status output to makeSnapshot() and checks the backend state and device
 * directory that come out. The output passes a size limit and is decoded with type checks; only
 * the exact state "Running" then leads to a directory. A defect in this computer's own entry fails
 * the whole snapshot, whereas an unusable peer is silently left out. Peers are taken by key,
 * capped, and finally put in name order, and several tests choose keys and names that conflict so
 * that these steps cannot be confused. Some tests call makeDevice() directly to look at one node
 * without the surrounding status.
 */
#include "tailnet/Snapshot.h"

#include "../support/DirectoryFixtures.h"
#include "../support/TailscaleStatusJson.h"

#include <QTest>

using namespace tailscale_json;

namespace {

// The same text TailnetDevice::validate() reports; here it appears when a node is left with no
// usable address.
const QString kEntryMessage = QStringLiteral("Invalid device directory entry.");

// Uses the real clock because these tests do not look at the time; a test that does passes its own
// value to makeSnapshot().
Result<Snapshot> snapshotOf(const QByteArray& output)
{
    return makeSnapshot(output, fixtures::kHostFingerprint, PointInTime::now());
}

// Serialises the object first, so tests built from JSON objects take the same decoding path as
// those built from raw text.
Result<Snapshot> snapshotOf(const QJsonObject& status)
{
    return snapshotOf(bytes(status));
}

// Keeps the directory's order, so a comparison with an expected list checks the order of peers as
// well as which ones are present.
QStringList peerIds(const DeviceDirectory& directory)
{
    QStringList ids;
    for (const TailnetDevice& peer : directory.peers)
        ids.append(peer.id);
    return ids;
}

QStringList peerNames(const DeviceDirectory& directory)
{
    QStringList names;
    for (const TailnetDevice& peer : directory.peers)
        names.append(peer.name);
    return names;
}

// Fills a node in memory, bypassing the JSON decoder. The set ID keeps the key fallback out of
// play, and the addresses are the only input that varies.
TailscaleStatus::Node nodeWithAddresses(const QStringList& addresses)
{
    TailscaleStatus::Node node;
    node.ID = QStringLiteral("n1");
    node.TailscaleIPs = addresses;
    return node;
}

} // namespace

class SnapshotTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The backend column holds the state as reported, and hasDirectory tells whether a directory
    // comes with it. A state other than "Running" is a successful result without a directory, not
    // an error.
    void backendStates_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("hasDirectory");

        // The variants start from a complete running status and alter only the state, so a missing
        // directory can be due to nothing else.
        QJsonObject stopped = running();
        stopped.insert(QLatin1StringView("BackendState"), QStringLiteral("Stopped"));
        QJsonObject lowerCase = running();
        lowerCase.insert(QLatin1StringView("BackendState"), QStringLiteral("running"));
        QJsonObject nullState = running();
        nullState.insert(QLatin1StringView("BackendState"), QJsonValue::Null);

        QTest::newRow("running") << bytes(running()) << QStringLiteral("Running") << true;
        QTest::newRow("stopped") << bytes(stopped) << QStringLiteral("Stopped") << false;
        QTest::newRow("case matters") << bytes(lowerCase) << QStringLiteral("running") << false;
        // Absent and null states are both reported as "Unknown", and neither counts as running.
        QTest::newRow("no BackendState") << QByteArray("{}") << QStringLiteral("Unknown") << false;
        QTest::newRow("null BackendState") << bytes(nullState) << QStringLiteral("Unknown") << false;
        // Not running: Self is not looked at, so a self without addresses does not matter.
        QTest::newRow("needs login, unusable Self")
            << QByteArray("{\"BackendState\":\"NeedsLogin\",\"Self\":{\"TailscaleIPs\":[]}}")
            << QStringLiteral("NeedsLogin") << false;
    }

    void backendStates()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, backend);
        QFETCH(bool, hasDirectory);
        const auto snapshot = snapshotOf(output);
        // The conditional keeps error() from being called on a successful result while the failure
        // text is being built.
        QVERIFY2(snapshot.ok(), qPrintable(snapshot.ok() ? QString() : snapshot.error().message));
        QCOMPARE(snapshot.value().backend, backend);
        QCOMPARE(snapshot.value().directory.has_value(), hasDirectory);
    }

    // Rows run from unreadable text, through wrong member types, to well-formed output that cannot
    // give a directory. The message column tells these stages apart.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("message");

        const QString json = QStringLiteral("Invalid JSON");
        const QString shape = QStringLiteral("Invalid Tailscale status");
        QJsonObject withoutSelf = running();
        withoutSelf.remove(QLatin1StringView("Self"));
        // Neither a LAN nor a loopback address survives the filter, so this computer ends up with
        // none. The same defect in a peer would only remove that peer.
        QJsonObject selfWithoutTailnetAddress = running();
        selfWithoutTailnetAddress.insert(
            QLatin1StringView("Self"),
            node(QStringLiteral("self-id"), QStringLiteral("Host"), {QStringLiteral("192.168.1.4"), QStringLiteral("127.0.0.1")}));

        QTest::newRow("truncated JSON") << QByteArray("{\"BackendState\":") << json;
        // Valid JSON, but the top level has to be an object; an array is reported in the same way
        // as text that does not parse.
        QTest::newRow("not an object") << QByteArray("[]") << json;
        QTest::newRow("BackendState a number") << QByteArray("{\"BackendState\":5}") << shape;
        // Types are checked for the whole status before the state is considered, so a wrongly
        // typed Self fails even when stopped. An object with an empty address list in that
        // position is accepted when not running.
        QTest::newRow("Self an array") << QByteArray("{\"BackendState\":\"Stopped\",\"Self\":[]}") << shape;
        QTest::newRow("Peer member a string") << QByteArray("{\"BackendState\":\"Stopped\",\"Peer\":{\"k\":\"x\"}}") << shape;
        // Without a BackendState this would otherwise succeed as "Unknown", so the failure comes
        // from the text "yes" where a boolean is required.
        QTest::newRow("Online a string") << QByteArray("{\"Peer\":{\"k\":{\"Online\":\"yes\"}}}") << shape;
        QTest::newRow("address a number") << QByteArray("{\"Self\":{\"TailscaleIPs\":[100]}}") << shape;
        QTest::newRow("tailnet name a number") << QByteArray("{\"CurrentTailnet\":{\"Name\":1}}") << shape;
        QTest::newRow("running without Self") << bytes(withoutSelf)
                                              << QStringLiteral("Tailscale did not report this computer. Try Refresh.");
        QTest::newRow("this computer without a Tailscale address") << bytes(selfWithoutTailnetAddress) << kEntryMessage;
        // The content is the valid running status, so only its length can be the cause. The exact
        // limit is tested separately and passes.
        QTest::newRow("one byte over the size limit") << paddedTo(running(), kMaximumStatusBytes + 1)
                                                      << QStringLiteral("Tailscale status exceeded the size limit.");
    }

    void failures()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, message);
        const auto snapshot = snapshotOf(output);
        QVERIFY(!snapshot.ok());
        // Compares just the beginning, so a message may carry further detail after the expected
        // words. The full message is printed when the test fails.
        QVERIFY2(snapshot.error().message.startsWith(message), qPrintable(snapshot.error().message));
    }

    void sizeLimitIsInclusive()
    {
        const auto snapshot = snapshotOf(paddedTo(running(), kMaximumStatusBytes));
        QVERIFY(snapshot.ok());
        QVERIFY(snapshot.value().directory.has_value());
    }

    // The directory rules apply to what was built: a source fingerprint that is
    // not upper-case hexadecimal, or an overlong tailnet name, is refused.
    void directoryRules()
    {
        const auto lowerCase = makeSnapshot(bytes(running()), fixtures::kHostFingerprint.toLower(), PointInTime::now());
        QCOMPARE(lowerCase.error().message, kInvalidDirectoryMessage);

        QJsonObject longName = running();
        // One byte over the 256 that validate() allows for a tailnet name. The name is refused,
        // not shortened.
        longName.insert(QLatin1StringView("CurrentTailnet"),
                        QJsonObject{{QLatin1StringView("Name"), QString(257, u'n')}});
        QCOMPARE(snapshotOf(longName).error().message, kInvalidDirectoryMessage);
    }

    void buildsTheDirectory()
    {
        // Read once and kept, because the test compares updatedAt with it exactly; a second call
        // to now() could return a later time.
        const PointInTime now = PointInTime::now();
        const auto snapshot = makeSnapshot(bytes(running()), fixtures::kHostFingerprint, now);
        QVERIFY(snapshot.ok());
        const DeviceDirectory& directory = *snapshot.value().directory;
        QCOMPARE(directory.version, 1);
        QCOMPARE(directory.sourceFingerprint, fixtures::kHostFingerprint);
        QCOMPARE(directory.updatedAt, now);
        QCOMPARE(directory.tailnetName, QStringLiteral("example.ts.net"));
        QCOMPARE(directory.local.id, QStringLiteral("self-id"));
        QCOMPARE(directory.local.name, QStringLiteral("This Computer"));
        // The IPv4 and IPv6 addresses are both kept, in this order.
        QCOMPARE(directory.local.addresses,
                 QStringList({QStringLiteral("100.101.102.103"), QStringLiteral("fd7a:115c:a1e0::53")}));
        QVERIFY(directory.peers.isEmpty());
        QVERIFY(!directory.battery.has_value());

        // A status without tailnet details still gives a directory. Its tailnet name is empty,
        // which the directory rules permit.
        QJsonObject withoutTailnet = running();
        withoutTailnet.remove(QLatin1StringView("CurrentTailnet"));
        QCOMPARE(snapshotOf(withoutTailnet).value().directory->tailnetName, QString());
    }

    // Of peers sharing an id only the one under the smallest key stays, and none
    // may take this computer's id. Keys compare by code point: U+FFFF sorts
    // before U+10000 although its UTF-16 unit is larger.
    void duplicatesByIdKeepTheSmallestKey()
    {
        const QString bmpKey = QString(QChar(0xFFFF));
        // In UTF-16 this character is the pair D800 DC00. Comparing units would put D800 before
        // FFFF and keep "Wide astral"; comparing code points puts FFFF before 10000 and keeps
        // "Wide bmp".
        const QString astralKey = QString::fromUcs4(U"\U00010000");
        const QJsonObject peers{
            {QStringLiteral("b"), node(QStringLiteral("twin"), QStringLiteral("Twin under b"))},
            {QStringLiteral("a"), node(QStringLiteral("twin"), QStringLiteral("Twin under a"))},
            {QStringLiteral("c"), node(QStringLiteral("self-id"), QStringLiteral("Impostor"))},
            {astralKey, node(QStringLiteral("wide"), QStringLiteral("Wide astral"))},
            {bmpKey, node(QStringLiteral("wide"), QStringLiteral("Wide bmp"))},
        };
        const auto snapshot = snapshotOf(running(peers));
        QVERIFY(snapshot.ok());
        // Five peers shrink to two: "a" wins over "b", the U+FFFF key wins over U+10000, and "c"
        // is dropped for using this computer's id.
        QCOMPARE(peerNames(*snapshot.value().directory),
                 QStringList({QStringLiteral("Twin under a"), QStringLiteral("Wide bmp")}));
    }

    // A peer that breaks a device rule is left out without a message.
    void unusablePeersAreDropped()
    {
        QStringList tooMany;
        for (int i = 1; i <= 9; ++i)
            tooMany.append(QStringLiteral("100.64.0.%1").arg(i));
        // The peer with an empty ID shows that the key replaces only an absent or null ID. If it
        // replaced an empty one too, this peer would stay under the id "empty-id".
        const QJsonObject peers{
            {QStringLiteral("lan"), node(QStringLiteral("lan"), QStringLiteral("LAN only"),
                                         {QStringLiteral("192.168.1.4"), QStringLiteral("127.0.0.1")})},
            {QStringLiteral("many"), node(QStringLiteral("many"), QStringLiteral("Nine addresses"), tooMany)},
            {QStringLiteral("empty-id"), node(QString(), QStringLiteral("Empty id"))},
            {QStringLiteral("ok"), node(QStringLiteral("ok"), QStringLiteral("Fine"))},
        };
        const auto snapshot = snapshotOf(running(peers));
        QVERIFY(snapshot.ok());
        QCOMPARE(peerIds(*snapshot.value().directory), QStringList({QStringLiteral("ok")}));
    }

    // Names are ordered without regard to case and with digit runs read as numbers: alpha, Alpha,
    // Beta, mac 2, Mac 10, zeta. A plain character comparison would put the capitals first and
    // "Mac 10" before "mac 2".
    void namesInFileManagerOrder()
    {
        // Keys run against the expected name order, so key order cannot pass for name order.
        const QJsonObject peers{
            {QStringLiteral("k1"), node(QStringLiteral("1"), QStringLiteral("zeta"))},
            {QStringLiteral("k2"), node(QStringLiteral("2"), QStringLiteral("Mac 10"))},
            {QStringLiteral("k3"), node(QStringLiteral("3"), QStringLiteral("mac 2"))},
            {QStringLiteral("k4"), node(QStringLiteral("4"), QStringLiteral("Beta"))},
            {QStringLiteral("k5"), node(QStringLiteral("5"), QStringLiteral("alpha"))},
            {QStringLiteral("k6"), node(QStringLiteral("6"), QStringLiteral("Alpha"))},
        };
        const auto snapshot = snapshotOf(running(peers));
        QVERIFY(snapshot.ok());
        // "alpha" and "Alpha" compare equal and keep their key order.
        QCOMPARE(peerIds(*snapshot.value().directory),
                 QStringList({QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("4"), QStringLiteral("3"),
                              QStringLiteral("2"), QStringLiteral("1")}));
    }

    // The cap takes the smallest keys, before the peers are ordered by name.
    void keepsThe128SmallestKeys()
    {
        // Capping after the name sort would keep Device 0 to Device 127. Because key order and
        // name order are opposed, that mistake gives a visibly different set.
        QJsonObject peers;
        for (int i = 0; i < 200; ++i) {
            // Padding to three digits makes text order equal number order; without it "key-10"
            // would sort before "key-2" and the expected set would be wrong.
            const QString key = QStringLiteral("key-%1").arg(i, 3, 10, QLatin1Char('0'));
            // Names run backwards against the keys.
            peers.insert(key, node(key, QStringLiteral("Device %1").arg(199 - i)));
        }
        const auto snapshot = snapshotOf(running(peers));
        QVERIFY(snapshot.ok());
        const DeviceDirectory& directory = *snapshot.value().directory;
        QCOMPARE(directory.peers.size(), 128);
        for (qsizetype i = 0; i < 128; ++i) {
            // Smallest names first: Device 72 (key-127) … Device 199 (key-000).
            QCOMPARE(directory.peers[i].name, QStringLiteral("Device %1").arg(72 + i));
            // Ties each name back to its key: position 0 holds key-127 and position 127 holds
            // key-000, the reverse of the order in which they were selected.
            QCOMPARE(directory.peers[i].id, QStringLiteral("key-%1").arg(127 - i, 3, 10, QLatin1Char('0')));
        }
    }

    // Each row gives the addresses as reported and those that must remain. Unsuitable ones are
    // removed singly, without failing the device, as long as at least one is left.
    void addressFiltering_data()
    {
        QTest::addColumn<QStringList>("printed");
        QTest::addColumn<QStringList>("kept");

        QTest::newRow("mixed list")
            << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("100.101.102.103"), QStringLiteral("192.168.1.4"),
                           QStringLiteral("fd7a:115c:a1e0::1"), QStringLiteral("fe80::1")}
            << QStringList{QStringLiteral("100.101.102.103"), QStringLiteral("fd7a:115c:a1e0::1")};
        QTest::newRow("edges of 100.64.0.0/10")
            << QStringList{QStringLiteral("100.63.255.255"), QStringLiteral("100.64.0.1"), QStringLiteral("100.127.255.255"),
                           QStringLiteral("100.128.0.1")}
            << QStringList{QStringLiteral("100.64.0.1"), QStringLiteral("100.127.255.255")};
        // The long upper-case spelling is recognised as a tailnet address but stays as it was
        // written. Text that is no address at all is skipped and causes no error.
        QTest::newRow("kept as printed, not rewritten")
            << QStringList{QStringLiteral("FD7A:115C:A1E0:0:0:0:0:1"), QStringLiteral("::1"), QStringLiteral("not an address")}
            << QStringList{QStringLiteral("FD7A:115C:A1E0:0:0:0:0:1")};
    }

    void addressFiltering()
    {
        QFETCH(QStringList, printed);
        QFETCH(QStringList, kept);
        const auto device = makeDevice(QStringLiteral("key"), nodeWithAddresses(printed));
        QVERIFY(device.ok());
        QCOMPARE(device.value().addresses, kept);
    }

    // Two ways to end up with nothing: the only address is filtered out, or the node reported
    // none. Both give the entry error from makeDevice(), which the snapshot turns into a dropped
    // peer.
    void deviceWithoutAnyTailscaleAddressFails()
    {
        const auto device = makeDevice(QStringLiteral("key"), nodeWithAddresses({QStringLiteral("192.168.1.4")}));
        QCOMPARE(device.error().message, kEntryMessage);
        QCOMPARE(makeDevice(QStringLiteral("key"), TailscaleStatus::Node()).error().message, kEntryMessage);
    }

    // The rows omit TailscaleIPs because the test adds it. They show what stands in for absent
    // members: the key for the id, "Unnamed device" for the name, "Unknown" for the platform, and
    // false for online.
    void deviceDefaults_data()
    {
        QTest::addColumn<QByteArray>("nodeJson");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("dnsName");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("online");

        const QString key = QStringLiteral("peer-key");
        const QString unnamed = QStringLiteral("Unnamed device");
        const QString unknown = QStringLiteral("Unknown");
        QTest::newRow("only addresses") << QByteArray("{}") << key << unnamed << QString() << unknown << false;
        QTest::newRow("nulls") << QByteArray("{\"ID\":null,\"HostName\":null,\"OS\":null,\"Online\":null,\"DNSName\":null}")
                               << key << unnamed << QString() << unknown << false;
        // An empty host name is replaced just like a missing one, unlike an empty ID, which makes
        // the peer unusable.
        QTest::newRow("empty host name") << QByteArray("{\"HostName\":\"\"}") << key << unnamed << QString() << unknown << false;
        // Reported values are not tidied up: the DNS name keeps its final dot and the platform
        // keeps its letter case.
        QTest::newRow("all present, kept unchanged")
            << QByteArray("{\"ID\":\"n7\",\"HostName\":\"Ada's Phone\",\"DNSName\":\"ada.ts.net.\",\"OS\":\"iOS\",\"Online\":true}")
            << QStringLiteral("n7") << QStringLiteral("Ada's Phone") << QStringLiteral("ada.ts.net.") << QStringLiteral("iOS") << true;
        QTest::newRow("offline") << QByteArray("{\"Online\":false}") << key << unnamed << QString() << unknown << false;
    }

    void deviceDefaults()
    {
        QFETCH(QByteArray, nodeJson);
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, dnsName);
        QFETCH(QString, platform);
        QFETCH(bool, online);

        // Through the whole decoding, so that absent and null members are seen as the tool prints them.
        QJsonObject node = QJsonDocument::fromJson(nodeJson).object();
        // A peer without a tailnet address would be dropped before its defaults could be seen, so
        // every row gets one here.
        node.insert(QLatin1StringView("TailscaleIPs"), QJsonArray{QStringLiteral("100.64.0.9")});
        const auto snapshot = snapshotOf(running(QJsonObject{{QStringLiteral("peer-key"), node}}));
        QVERIFY(snapshot.ok());
        // A failed comparison leaves the test at once, so first() below is not reached with an
        // empty list.
        QCOMPARE(snapshot.value().directory->peers.size(), 1);
        const TailnetDevice& device = snapshot.value().directory->peers.first();
        QCOMPARE(device.id, id);
        QCOMPARE(device.name, name);
        QCOMPARE(device.dnsName, dnsName);
        QCOMPARE(device.platform, platform);
        QCOMPARE(device.online, online);
        QCOMPARE(device.addresses, QStringList{QStringLiteral("100.64.0.9")});
    }
};

// Needs no GUI application, since the tests handle only data; the generated moc code is included
// below for the class defined here.
QTEST_GUILESS_MAIN(SnapshotTest)
#include "tst_Snapshot.moc"
