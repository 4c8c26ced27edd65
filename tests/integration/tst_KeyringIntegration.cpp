// Runs against a real Secret Service: tests/integration/with-keyring starts a
// private D-Bus session with an unlocked gnome-keyring for this program.
#include "identity/DeviceIdentity.h"
#include "identity/DeviceTrust.h"
#include "identity/SecureStore.h"
#include "platform/linux/LibsecretBackend.h"

#include <QProcess>
#include <QTest>

namespace {

// Counts the calls that reach the real backend.
class CountingBackend final : public SecretBackend {
public:
    // Counted before the call is passed on, so a read that fails counts as well. The two write
    // methods below count only what succeeded.
    Status copyData(const QString& service, const QString& account, QByteArray& data) override
    {
        ++reads;
        return m_real.copyData(service, account, data);
    }
    // The comparison adds 1 on success and 0 otherwise. An update that fails and is followed by an
    // add that succeeds therefore counts as one write, and the tests can compare the total with
    // the number of items really stored.
    Status updateData(const QString& service, const QString& account, const QByteArray& data) override
    {
        const Status status = m_real.updateData(service, account, data);
        writes += status.outcome == Outcome::success;
        return status;
    }
    Status addItem(const QString& service, const QString& account, const QByteArray& data) override
    {
        const Status status = m_real.addItem(service, account, data);
        writes += status.outcome == Outcome::success;
        return status;
    }

    int reads = 0;
    int writes = 0;

private:
    LibsecretBackend m_real;
};

// Reads the item with a separate program instead of SecureStore, so the check doesn't rely on the
// code under test. The result is empty when the tool can't start, takes longer than 10 seconds or
// exits with an error, and the caller has to treat all of these as no item.
QByteArray secretToolLookup(const QString& account)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("service"), QString(SecureStore::kHostService), QStringLiteral("account"),
                account});
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        return {};
    return tool.readAllStandardOutput();
}

// Locks the keyring's default collection. No unlock prompt can be shown in
// the tests' session, so it stays locked.
bool lockDefaultCollection()
{
    // With --print-reply dbus-send waits for the service's answer, so an error reply shows in the
    // exit code.
    QProcess tool;
    tool.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/aliases/default")});
    // The exit status is tested before the exit code, because the code means nothing after a
    // crash.
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and they share one keyring. The first
// needs a host service without an identity, since it expects exactly one write, and the last
// leaves the keyring locked. Keep both in their places. Tests that store odd data use service
// names of their own.
class KeyringIntegrationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure here makes Qt Test skip all the test functions, so none of them runs against the
    // wrong keyring.
    void initTestCase()
    {
        // Without a Secret Service these tests would prove nothing.
        QVERIFY2(qEnvironmentVariableIsSet("TESSAL_TEST_KEYRING_PASSWORD"), "run through tests/integration/with-keyring");
    }

    void identityIsCreatedOnceAndReadBack()
    {
        auto backend = std::make_shared<CountingBackend>();
        SecureStore store(QString(SecureStore::kHostService), backend);

        const auto created = DeviceIdentity::loadOrCreate(store);
        QVERIFY2(created.ok(), created.ok() ? "" : qPrintable(created.error().message));
        QCOMPARE(backend->writes, 1);

        // The item is looked up from outside and parsed again, which shows that the identity
        // handed back is the one in the keyring.
        const QByteArray stored = secretToolLookup(DeviceIdentity::kAccount);
        const auto saved = DeviceIdentity::Saved::fromJson(stored);
        QVERIFY2(saved.ok(), stored.isEmpty() ? "secret-tool found no item" : "item is not a saved identity");
        QCOMPARE(saved.value().certificate, created.value().certificate());

        // The second call must find the stored item: the write count stays at 1 and the
        // certificate is the same, where a newly generated identity would change both.
        const auto loaded = DeviceIdentity::loadOrCreate(store);
        QVERIFY(loaded.ok());
        QCOMPARE(backend->writes, 1);
        QCOMPARE(loaded.value().certificate(), created.value().certificate());
    }

    void damagedIdentityFailsAndStays()
    {
        auto backend = std::make_shared<CountingBackend>();
        SecureStore store(QStringLiteral("com.wendlecraft.tessal.test.damaged"), backend);
        // This is well-formed JSON, so the store hands it back like any other item and it is up to
        // the identity code to reject it.
        const QByteArray damaged = R"({"privateKey":"AAAA","certificate":"AAAA"})";
        QVERIFY(store.write(DeviceIdentity::kAccount, damaged).ok());
        // Taken after the damaged item is stored, so that this write is left out of the comparison
        // below.
        const int writesBefore = backend->writes;

        const auto identity = DeviceIdentity::loadOrCreate(store);
        QVERIFY(!identity.ok());
        QCOMPARE(identity.error().message, QStringLiteral("Could not restore device identity. Stored identity was not replaced."));
        QCOMPARE(backend->writes, writesBefore);
        QCOMPARE(store.read(DeviceIdentity::kAccount).value(), std::optional<QByteArray>(damaged));
    }

    void secondWriteReplacesOnlyTheData()
    {
        SecureStore store(QStringLiteral("com.wendlecraft.tessal.test.replace"), std::make_shared<LibsecretBackend>());
        // The length is explicit because QByteArray would otherwise stop at the nul after 5 bytes:
        // 5 + 1 + 8 = 14.
        QVERIFY(store.write(QStringLiteral("item"), QByteArray("first\0with nul", 14)).ok());
        QVERIFY(store.write(QStringLiteral("item"), "second").ok());
        QCOMPARE(store.read(QStringLiteral("item")).value(), std::optional<QByteArray>("second"));
        // An item that doesn't exist is a successful read without a value, not an error.
        QCOMPARE(store.read(QStringLiteral("never-written")).value(), std::nullopt);

        // One item, not two: a search by the two attributes finds exactly one.
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"), {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"),
                                                   QStringLiteral("com.wendlecraft.tessal.test.replace"),
                                                   QStringLiteral("account"), QStringLiteral("item")});
        QVERIFY(tool.waitForFinished(10000));
        // The tool prints one such line for each item found, and --all keeps it from stopping at
        // the first. A second write that added an item would give 2.
        QCOMPARE(tool.readAllStandardOutput().count("secret = "), 1);
    }

    void trustRecordsRoundTrip()
    {
        // 64 hex digits, the length of a SHA-256 fingerprint.
        const QString a = QString(64, u'A');
        const QString b = QString(64, u'B');
        SecureStore store(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>());
        DeviceTrust writer(store);
        QVERIFY(writer.loadTrust().ok());
        // Saved as b, a and expected back as a, b: the order of the list doesn't depend on the
        // order of saving.
        QVERIFY(writer.saveTrust({{b, DeviceAccess::viewOnly}, {a, DeviceAccess::viewAndControl}}).ok());

        // A second object on the same store knows nothing the writer holds in memory, so what it
        // returns has come through the keyring.
        DeviceTrust reader(store);
        QVERIFY(reader.loadTrust().ok());
        QCOMPARE(reader.trusted(), (QStringList{a, b}));
        QCOMPARE(reader.accessForDevice(a), std::optional<DeviceAccess>(DeviceAccess::viewAndControl));
        QCOMPARE(reader.identity()->certificate(), writer.identity()->certificate());
    }

    // Last, because the keyring stays locked afterwards.
    void aLockedKeyringIsAFailureNotAnEmptyRecord()
    {
        auto backend = std::make_shared<CountingBackend>();
        SecureStore store(QString(SecureStore::kHostService), backend);
        DeviceTrust trust(store);
        QVERIFY(trust.loadTrust().ok());
        // There must be a record before the lock, or an empty result afterwards would be no
        // mistake.
        QVERIFY(trust.saveTrust({{QString(64, u'C'), DeviceAccess::viewOnly}}).ok());
        const int writesBefore = backend->writes;

        QVERIFY(lockDefaultCollection());
        const QString readFailed = QStringLiteral("Keychain read failed (0).");
        // Taking a locked identity for a missing one would write a new one over it.
        const auto identity = DeviceIdentity::loadOrCreate(store);
        QVERIFY(!identity.ok());
        QCOMPARE(identity.error().message, readFailed);
        // Taking a locked record for an empty one would lose every approval at the next save.
        const auto loaded = trust.loadTrust();
        QVERIFY(!loaded.ok());
        QCOMPARE(loaded.error().message, readFailed);
        // Covers both failed loads above: neither wrote anything.
        QCOMPARE(backend->writes, writesBefore);
    }
};

QTEST_GUILESS_MAIN(KeyringIntegrationTest)
#include "tst_KeyringIntegration.moc"
