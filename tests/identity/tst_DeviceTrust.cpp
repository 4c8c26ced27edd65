/*
 * Checks how approved devices and their access levels are decoded, kept in memory, saved and
 * announced. DeviceTrust runs over a fake secret backend, which the tests also reach directly to
 * plant records, inject failures and inspect what was stored. Two rules run through the cases: a
 * load that fails leaves no device approved, and a save that fails leaves memory, store and
 * listeners as they were. Signal spies are created after the setup steps, so their counts cover
 * only the calls under test.
 */
#include "identity/DeviceTrust.h"

#include "../support/FakeSecretBackend.h"
#include "identity/DeviceTrustRecord.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

Q_DECLARE_METATYPE(DeviceAccessMap)

namespace {

// Keys are 64 upper-case hex digits, the canonical fingerprint form. kC starts with a digit and so
// sorts before kA and kB.
const QString kA = QString(64, u'A');
const QString kB = QString(64, u'B');
const QString kC = QStringLiteral("0123456789ABCDEF").repeated(4);
const QString kInvalidRecord = QStringLiteral("Invalid saved device permissions. No access was granted.");

// {"version":2,"devices":{"<key>":"<access>"}}
QByteArray recordWith(const QByteArray& key, const QByteArray& access)
{
    return "{\"version\":2,\"devices\":{\"" + key + "\":\"" + access + "\"}}";
}

// Tests use this key to read or replace the stored record without going through DeviceTrust.
QString trustKey()
{
    return FakeSecretBackend::key(QString(SecureStore::kHostService), DeviceTrust::kAccount);
}

} // namespace

class DeviceTrustTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and again before each data row, so approvals, injected
    // failures and logged calls do not carry over. Construction makes no backend call, which the
    // test for an unknown device relies on when it expects an empty log.
    void init()
    {
        m_backend = std::make_shared<FakeSecretBackend>();
        m_trust = std::make_unique<DeviceTrust>(SecureStore(QString(SecureStore::kHostService), m_backend));
    }

    void decodesStoredRecords_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<DeviceAccessMap>("expected");
        // The error is matched as a part of the message. The three texts used do not contain one
        // another, so a row also tells which kind of refusal occurred: bad syntax or element type,
        // a problem in the devices member, or well-formed content that is not acceptable.
        QTest::addColumn<QString>("error"); // empty: decodes

        const QByteArray a = kA.toLatin1();
        const QByteArray b = kB.toLatin1();
        // Replacing the closing braces adds a second member, giving
        // {"version":2,"devices":{"A...":"viewAndControl","B...":"viewOnly"}}.
        QTest::newRow("version 2") << recordWith(a, "viewAndControl").replace("}}", ",\"" + b + "\":\"viewOnly\"}}")
                                   << DeviceAccessMap{{kA, DeviceAccess::viewAndControl}, {kB, DeviceAccess::viewOnly}} << QString();
        QTest::newRow("version 2, no devices") << QByteArray(R"({"version":2,"devices":{}})") << DeviceAccessMap{} << QString();
        QTest::newRow("unknown member ignored") << QByteArray(R"({"version":2,"devices":{},"note":1})") << DeviceAccessMap{} << QString();
        // The legacy form lists keys without an access level, so its devices get the lesser right,
        // viewOnly. Control has to be granted again explicitly.
        QTest::newRow("legacy array") << QByteArray("[\"" + a + "\",\"" + b + "\"]")
                                      << DeviceAccessMap{{kA, DeviceAccess::viewOnly}, {kB, DeviceAccess::viewOnly}} << QString();
        QTest::newRow("legacy array with duplicates") << QByteArray("[\"" + a + "\",\"" + a + "\"]")
                                                      << DeviceAccessMap{{kA, DeviceAccess::viewOnly}} << QString();
        QTest::newRow("empty legacy array") << QByteArray("[]") << DeviceAccessMap{} << QString();
        // The version is refused even though the device list is empty and would grant nothing.
        QTest::newRow("version 1") << QByteArray(R"({"version":1,"devices":{}})") << DeviceAccessMap{} << kInvalidRecord;
        // Stored keys are not normalized. Lower case or colons would be acceptable as typed
        // fingerprints, but in a record they make the whole of it invalid.
        QTest::newRow("lower-case key") << recordWith(a.toLower(), "viewOnly")
                                        << DeviceAccessMap{} << kInvalidRecord;
        QByteArray colons;
        for (int i = 0; i < 64; i += 2)
            colons += (i ? ":" : "") + a.mid(i, 2);
        QTest::newRow("colon-separated key") << recordWith(colons, "viewOnly")
                                             << DeviceAccessMap{} << kInvalidRecord;
        QTest::newRow("lower-case legacy entry") << QByteArray("[\"" + a.toLower() + "\"]") << DeviceAccessMap{} << kInvalidRecord;
        QTest::newRow("short key") << QByteArray(R"({"version":2,"devices":{"ABC":"viewOnly"}})") << DeviceAccessMap{} << kInvalidRecord;
        QTest::newRow("unknown access") << recordWith(a, "admin")
                                        << DeviceAccessMap{} << QStringLiteral("devices");
        QTest::newRow("no devices member") << QByteArray(R"({"version":2})") << DeviceAccessMap{} << QStringLiteral("devices");
        QTest::newRow("legacy array with a number") << QByteArray("[1]") << DeviceAccessMap{} << QStringLiteral("Invalid JSON");
        QTest::newRow("not JSON") << QByteArray("trusted") << DeviceAccessMap{} << QStringLiteral("Invalid JSON");
    }

    void decodesStoredRecords()
    {
        QFETCH(QByteArray, stored);
        QFETCH(DeviceAccessMap, expected);
        QFETCH(QString, error);
        const auto decoded = DeviceTrustRecord::decode(stored);
        // An empty error text means that the row must decode, so success and failure are both
        // checked by this one comparison.
        QCOMPARE(decoded.ok(), error.isEmpty());
        if (decoded.ok())
            QCOMPARE(decoded.value(), expected);
        else
            QVERIFY2(decoded.error().message.contains(error), qPrintable(decoded.error().message));
    }

    void encodesVersion2()
    {
        const QByteArray json = DeviceTrustRecord::encode({{kA, DeviceAccess::viewAndControl}});
        // Comparing parsed objects leaves the order of members open; only the content and the
        // absence of line breaks are fixed.
        QCOMPARE(QJsonDocument::fromJson(json).object(),
                 (QJsonObject{{QLatin1StringView("version"), 2},
                              {QLatin1StringView("devices"), QJsonObject{{kA, QStringLiteral("viewAndControl")}}}}));
        QVERIFY(!json.contains('\n'));
    }

    void emptyKeychainLoadsNoDevices()
    {
        QVERIFY(m_trust->loadTrust().ok());
        // Loading also provides the identity, creating one in the empty store. The backend is
        // therefore not empty afterwards, and the last check looks for the trust record alone.
        QVERIFY(m_trust->identity());
        QVERIFY(m_trust->trusted().isEmpty());
        QVERIFY(!m_backend->items.contains(trustKey())); // a load never writes the record
    }

    void legacyRecordIsRewrittenByTheNextSave()
    {
        // The record lists kB before kA, while trusted() returns them sorted.
        m_backend->items.insert(trustKey(), "[\"" + kB.toLatin1() + "\",\"" + kA.toLatin1() + "\"]");
        QVERIFY(m_trust->loadTrust().ok());
        QCOMPARE(m_trust->trusted(), (QStringList{kA, kB}));
        QCOMPARE(m_trust->accessForDevice(kB), std::optional<DeviceAccess>(DeviceAccess::viewOnly));
        // The load has to come first, because setDeviceAccess refuses a device it does not know.
        // Saving writes the complete map, so kB must still be there with the viewOnly it got from
        // the legacy form.
        QVERIFY(m_trust->setDeviceAccess(kA, DeviceAccess::viewAndControl).ok());
        const auto stored = DeviceTrustRecord::decode(m_backend->items.value(trustKey()));
        QCOMPARE(stored.value(), (DeviceAccessMap{{kA, DeviceAccess::viewAndControl}, {kB, DeviceAccess::viewOnly}}));
        // An opening brace shows that the version 2 object has replaced the legacy array.
        QVERIFY(m_backend->items.value(trustKey()).startsWith('{'));
    }

    void damagedRecordApprovesNothingAndStays()
    {
        // kA is approved in memory first. Without that, the empty list after the failed load would
        // prove nothing, since it would have been empty anyway.
        QVERIFY(m_trust->saveTrust({{kA, DeviceAccess::viewOnly}}).ok());
        const QByteArray damaged = R"({"version":1,"devices":{}})";
        m_backend->items.insert(trustKey(), damaged);
        QSignalSpy trustedChanges(m_trust.get(), &DeviceTrust::trustedChanged);
        const auto loaded = m_trust->loadTrust();
        QCOMPARE(loaded.error().message, kInvalidRecord);
        QVERIFY(m_trust->trusted().isEmpty());
        QCOMPARE(m_trust->accessForDevice(kA), std::nullopt);
        QCOMPARE(trustedChanges.count(), 1);
        // The damaged bytes stay in the store: a failed load must not overwrite them with an empty
        // record.
        QCOMPARE(m_backend->items.value(trustKey()), damaged);
    }

    void readFailureApprovesNothing()
    {
        QVERIFY(m_trust->loadTrust().ok());
        QVERIFY(m_trust->saveTrust({{kA, DeviceAccess::viewOnly}}).ok());
        // The approval of kA is in memory and in the store by now, so the failed read has to
        // withdraw it instead of keeping the last known list.
        m_backend->copyFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 3};
        QCOMPARE(m_trust->loadTrust().error().message, QStringLiteral("Keychain read failed (3)."));
        QVERIFY(m_trust->trusted().isEmpty());
    }

    void identityFailureIsPassedOn()
    {
        // An empty object is valid JSON but lacks both identity members, so the identity cannot be
        // read and loadTrust fails.
        m_backend->items.insert(FakeSecretBackend::key(QString(SecureStore::kHostService), DeviceIdentity::kAccount), "{}");
        QVERIFY(!m_trust->loadTrust().ok());
        QVERIFY(!m_trust->identity());
    }

    // Only the first successful load changes the identity.
    void identityIsAnnouncedOnlyWhenItChanges()
    {
        QSignalSpy changes(m_trust.get(), &DeviceTrust::identityChanged);
        const QString identityKey = FakeSecretBackend::key(QString(SecureStore::kHostService), DeviceIdentity::kAccount);
        m_backend->items.insert(identityKey, "{}");
        QVERIFY(!m_trust->loadTrust().ok());
        QCOMPARE(changes.count(), 0);
        // With the unusable item gone, the next load can create an identity, and that is the one
        // change announced. The third load reads the same identity back and must stay silent.
        m_backend->items.remove(identityKey);
        QVERIFY(m_trust->loadTrust().ok());
        QCOMPARE(changes.count(), 1);
        QVERIFY(m_trust->identity());
        QVERIFY(m_trust->loadTrust().ok());
        QCOMPARE(changes.count(), 1);
    }

    void trustedIsSortedWhateverTheInsertionOrder()
    {
        QSignalSpy trustedChanges(m_trust.get(), &DeviceTrust::trustedChanged);
        QVERIFY(m_trust->approveDevice(kC, DeviceAccess::viewOnly).ok());
        QVERIFY(m_trust->approveDevice(kB, DeviceAccess::viewOnly).ok());
        QVERIFY(m_trust->approveDevice(kA, DeviceAccess::viewAndControl).ok());
        // The order is that of the character codes: kC starts with '0', before 'A' and 'B'.
        // Approval went C, B, A, so neither that order nor its reverse would pass.
        QCOMPARE(m_trust->trusted(), (QStringList{kC, kA, kB}));
        QCOMPARE(trustedChanges.count(), 3);
    }

    void accessForDevice()
    {
        QVERIFY(m_trust->saveTrust({{kA, DeviceAccess::viewOnly}, {kB, DeviceAccess::viewAndControl}}).ok());
        QCOMPARE(m_trust->accessForDevice(kA), std::optional<DeviceAccess>(DeviceAccess::viewOnly));
        QCOMPARE(m_trust->accessForDevice(kB), std::optional<DeviceAccess>(DeviceAccess::viewAndControl));
        QCOMPARE(m_trust->accessForDevice(kC), std::nullopt);
        // Compared exactly: the caller passes the canonical text.
        QCOMPARE(m_trust->accessForDevice(kA.toLower()), std::nullopt);
    }

    void setDeviceAccessForAnUnknownDeviceWritesNothing()
    {
        QSignalSpy authorization(m_trust.get(), &DeviceTrust::authorizationChanged);
        const auto result = m_trust->setDeviceAccess(kA, DeviceAccess::viewAndControl);
        QCOMPARE(result.error().message, QStringLiteral("Approve this device before granting control."));
        // Not even a read is logged: the refusal is decided from the list in memory before the
        // store is touched.
        QVERIFY(m_backend->calls.isEmpty());
        QCOMPARE(authorization.count(), 0);
    }

    void changesNotifyAuthorization()
    {
        QVERIFY(m_trust->saveTrust({{kA, DeviceAccess::viewOnly}}).ok());
        QSignalSpy authorization(m_trust.get(), &DeviceTrust::authorizationChanged);
        QSignalSpy accessChanges(m_trust.get(), &DeviceTrust::deviceAccessChanged);
        QVERIFY(m_trust->setDeviceAccess(kA, DeviceAccess::viewAndControl).ok());
        QCOMPARE(authorization.count(), 1);
        QCOMPARE(accessChanges.count(), 1);
        QVERIFY(m_trust->revokeDevice(kA).ok());
        QCOMPARE(authorization.count(), 2);
        QVERIFY(m_trust->trusted().isEmpty());
        // Revoking the last device leaves a record with an empty device map instead of removing
        // the item.
        QCOMPARE(DeviceTrustRecord::decode(m_backend->items.value(trustKey())).value(), DeviceAccessMap{});
    }

    void failedSaveChangesNothing_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("set access") << "set";
        QTest::newRow("revoke") << "revoke";
        QTest::newRow("approve") << "approve";
    }

    void failedSaveChangesNothing()
    {
        QFETCH(QString, operation);
        const DeviceAccessMap before{{kA, DeviceAccess::viewOnly}};
        // This first save must succeed before the failure is set. It also puts the item in place,
        // so the next save ends at the failing update and does not go on to add.
        QVERIFY(m_trust->saveTrust(before).ok());
        const QByteArray storedBefore = m_backend->items.value(trustKey());
        m_backend->updateFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 5};
        QSignalSpy authorization(m_trust.get(), &DeviceTrust::authorizationChanged);

        // Any text other than "set" or "revoke" selects the approval, which uses kB so that a
        // wrongly kept change would show up as a second device.
        Result<void> result = operation == u"set"    ? m_trust->setDeviceAccess(kA, DeviceAccess::viewAndControl)
                            : operation == u"revoke" ? m_trust->revokeDevice(kA)
                                                     : m_trust->approveDevice(kB, DeviceAccess::viewAndControl);
        QCOMPARE(result.error().message, QStringLiteral("Keychain update failed (5)."));
        // The old map is still in memory after the error, so a change may take effect and be
        // announced only once the store has accepted it.
        QCOMPARE(m_trust->deviceAccess(), before);
        QCOMPARE(m_backend->items.value(trustKey()), storedBefore);
        QCOMPARE(authorization.count(), 0);
    }

private:
    // Shared with the store inside m_trust, so a failure set here or an item changed here is seen
    // by the next call on m_trust.
    std::shared_ptr<FakeSecretBackend> m_backend;
    std::unique_ptr<DeviceTrust> m_trust;
};

QTEST_GUILESS_MAIN(DeviceTrustTest)
#include "tst_DeviceTrust.moc"
