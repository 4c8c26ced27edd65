// The secure session over real TLS on loopback: the host's TLS listener and a
// protocol test client in the same event loop.
#include "session/SecureSession.h"

#include "common/Crypto.h"
#include "support/OpensslPeerFiles.h"
#include "support/StalledHandshakes.h"
#include "support/TestClient.h"
#include "identity/Fingerprint.h"
#include "platform/linux/TlsListenerFactory.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace std::chrono_literals;

// The data tables below use these two types as columns, and QTest passes a column's cells on by
// their meta-type. The optional is the cell type itself, so a row can tell an absent control
// version from one with a number.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(DeviceAccess)

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
// What the tests expect at the end of a status once a connection has ended and the host listens
// on. Comparing the reason plus this suffix checks two things at once: why the connection went,
// and that the next device can come.
const QString kReadySuffix = QStringLiteral(" · Listener ready");
// Milliseconds. The QTRY macros return as soon as their condition holds, so this generous limit
// costs time just in a run that fails.
constexpr int kWait = 10'000;

// Binding to port 0 makes the kernel pick a free port. The probe closes when it goes out of scope
// on return, and it has to, since the host binds the same number next.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Each call picks another port. A test that changes a limit therefore takes one timing, alters it
// and hands that same object to start(), which notes its port for the clients.
SecureSession::Timing testTiming()
{
    SecureSession::Timing timing;
    timing.port = freePort();
    timing.acceptSpacing = 0ms;
    timing.firstRetryWait = 20ms;
    return timing;
}

// The kernel's names for TCP states in /proc/net/tcp.
const QByteArray kListening = "0A";
// Told apart from the other states by sendFailureEndsTheSessionSayingSo, which waits for the
// kernel to take a reset before the host has read anything.
const QByteArray kEstablished = "01";

// Sockets the host holds for clients on its port: rows of the kernel's table
// with 127.0.0.1 and the port as their local end, other than the listener,
// that have a descriptor behind them (a closed one lingers without), in
// `state` when one is given. The whole local end: a stranger bound to
// 127.0.0.2 may be given the same port number for its own end.
qsizetype hostSockets(quint16 port, const QByteArray& state = {})
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    // An unreadable table gives -1, not 0, so that it cannot pass for "no sockets": a wait for the
    // count to fall ends on it, and the comparison with 0 that follows fails.
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray localEnd = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    qsizetype held = 0;
    // The first line holds the column titles. The empty piece after the last newline stays in the
    // list and falls to the size check below.
    for (const QByteArray& line : table.readAll().split('\n').mid(1)) {
        // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
        const QList<QByteArray> fields = line.simplified().split(' ');
        // The size check stands first because the indexing after it relies on it. simplified() has
        // turned the table's padding into single spaces, so the local end is field 1, the state
        // field 3 and the inode field 9; an inode of 0 marks a socket without a descriptor.
        if (fields.size() > 9 && fields[1] == localEnd && fields[3] != kListening && fields[9] != "0"
            && (state.isEmpty() || fields[3] == state))
            ++held;
    }
    return held;
}

// QDir::System is needed because the links of sockets and pipes point at no file, and QDir leaves
// such links out otherwise. Reading the directory opens a descriptor of its own, which is counted
// too, so the number is good for comparing two calls, not as an exact total.
qsizetype openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

// Serves both as the message a client sends and as the value the host's own hello is compared
// with. Without a control version the field stays unset, which is how the tests play a device that
// does not announce one.
SessionMessage hello(const QString& purpose, std::optional<qint64> controlVersion)
{
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("hello"));
    message.text = purpose;
    message.controlVersion = controlVersion;
    return message;
}

} // namespace

// Host and clients live on the test's thread, so neither side moves unless a QTRY macro or qWait
// runs the event loop. A test calls start() first, since approve() and establish() use m_session,
// and then looks at both ends: the client's messages and state, and the session's status and the
// counters its callbacks fill.
class SecureSessionTlsTest : public QObject {
    Q_OBJECT

private:
    // Shared by each session a test makes and by the separate writer in approve(). It outlives
    // m_session, so a session rebuilt within a test can find what an earlier one stored, while
    // init() puts a new store in place so that no approval reaches the next test.
    SecureStore m_store = SecureStore::inMemory(QString(SecureStore::kHostService));
    std::unique_ptr<SecureSession> m_session;
    // Counts completed sessions, not TCP or TLS connections: a client that is refused, or that
    // never sends its hello, leaves it at 0. Many tests rely on that to show that a peer got
    // nowhere.
    int m_connects = 0;
    int m_disconnects = 0;
    // What the session hands to its owner. A ping is answered by the session itself and does not
    // appear here.
    QList<SessionMessage> m_passedOn;

    // Noted from the timing given to start(); asking testTiming() again would pick a different
    // port.
    quint16 m_port = 0;
    DeviceIdentity::Saved m_deviceIdentity;

    // The callbacks are set before listening begins, so no connection can come in uncounted. On
    // return the listener is up and clients may connect. Called a second time in a test, it
    // replaces the session, and the new one has another port unless the caller passes a timing.
    void start(SecureSession::Timing timing = testTiming())
    {
        m_port = timing.port;
        m_session = std::make_unique<SecureSession>(m_store, std::make_shared<TlsListenerFactory>(), timing);
        m_session->setOnConnected([this] { ++m_connects; });
        m_session->setOnDisconnected([this] { ++m_disconnects; });
        m_session->setOnMessage([this](const SessionMessage& message) { m_passedOn.append(message); });
        m_session->startListening(kLoopback);
        QTRY_VERIFY_WITH_TIMEOUT(m_session->listenerReady(), kWait);
    }

    quint16 port() const { return m_port; }

    // The approval is written by another DeviceTrust on the same store, as if made elsewhere, so
    // the session has to load the trust again before it knows the device. m_session must exist by
    // then.
    void approve(const QString& deviceFingerprint, DeviceAccess access = DeviceAccess::viewAndControl)
    {
        DeviceTrust writer(m_store);
        QVERIFY(writer.loadTrust().ok());
        QVERIFY(writer.approveDevice(deviceFingerprint, access).ok());
        QVERIFY(m_session->loadTrust().ok());
    }

    void approve(const TestClient& client, DeviceAccess access = DeviceAccess::viewAndControl)
    {
        approve(client.fingerprint(), access);
    }

    // An approved client through the hello exchange; null in `client` when it failed.
    void establish(std::unique_ptr<TestClient>& client, const QString& purpose = QStringLiteral("display"),
                   std::optional<qint64> controlVersion = 1)
    {
        // The approval comes before the connection because the certificate is judged during the
        // handshake. The host speaks first, so the client waits for its hello before answering. A
        // failing macro returns from this helper alone, not from the test; the client is therefore
        // handed over as the last step, and each caller checks it for null before going on.
        auto candidate = std::make_unique<TestClient>();
        approve(*candidate);
        QVERIFY(candidate->connectTo(kLoopback, port()));
        QTRY_VERIFY_WITH_TIMEOUT(!candidate->messages().isEmpty(), kWait);
        candidate->send(hello(purpose, controlVersion));
        QTRY_VERIFY_WITH_TIMEOUT(m_session->connected(), kWait);
        client = std::move(candidate);
    }

private Q_SLOTS:
    // No session is made here, because the tests start theirs with different limits, and portInUse
    // cannot use start() at all.
    void init()
    {
        m_store = SecureStore::inMemory(QString(SecureStore::kHostService));
        m_connects = 0;
        m_disconnects = 0;
        m_passedOn.clear();
    }

    // Runs after a failed test too, so the listener and its connection are gone before init()
    // replaces the store.
    void cleanup() { m_session.reset(); }

    void approvedClientGetsTheHostHelloFirst_data()
    {
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<std::optional<qint64>>("controlVersion");
        QTest::addColumn<bool>("supportsControlState");
        QTest::newRow("display, controlVersion 1") << "display" << std::optional<qint64>(1) << true;
        // A device that announces no control version still gets its session; the host just notes
        // that it does not understand control states.
        QTest::newRow("display, no controlVersion") << "display" << std::optional<qint64>() << false;
        QTest::newRow("directory") << "directory" << std::optional<qint64>(1) << true;
    }

    void approvedClientGetsTheHostHelloFirst()
    {
        QFETCH(QString, purpose);
        QFETCH(std::optional<qint64>, controlVersion);
        QFETCH(bool, supportsControlState);
        start();
        std::unique_ptr<TestClient> client;
        establish(client, purpose, controlVersion);
        QVERIFY(client);
        // The host describes itself the same way whatever the client's purpose or version is, so
        // one expected value fits all rows. Finding it as the first message shows that nothing was
        // sent before it.
        SessionMessage hostHello = hello(QStringLiteral("display"), 1);
        QCOMPARE(client->messages().first(), hostHello);
        // Each end is asked for the certificate it saw from the other, so a mix-up of the two
        // fingerprints would show.
        QCOMPARE(client->hostFingerprint(), fingerprint(m_session->identity()->certificate()));
        QCOMPARE(m_session->peerFingerprint(), std::optional<QString>(client->fingerprint()));
        QCOMPARE(m_session->peerPurpose(), purpose);
        QCOMPARE(m_session->peerSupportsControlState(), supportsControlState);
        QCOMPARE(m_session->status(), QStringLiteral("Authenticated · Encrypted connection"));
        QCOMPARE(m_connects, 1);

        // The ping goes out before the message that is to be passed on. The size of exactly 1
        // checked below then also proves that the ping was not handed to the session's owner.
        client->send(SessionMessage::ofKind(QStringLiteral("ping")));
        QTRY_VERIFY_WITH_TIMEOUT(client->messages().last().kind == u"pong", kWait);

        // The purpose given in the hello decides what a client may ask for, so each row sends a
        // kind that belongs to its own purpose.
        const QString passedKind = purpose == u"directory" ? QStringLiteral("directoryRequest") : QStringLiteral("ready");
        client->send(SessionMessage::ofKind(passedKind));
        QTRY_COMPARE_WITH_TIMEOUT(m_passedOn.size(), 1, kWait);
        QCOMPARE(m_passedOn.first().kind, passedKind);
    }

    void admissionFailures_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("reason");
        // A hello is taken once, to open the session. These rows run after establish() has sent
        // it, so another one counts as an unknown message.
        QTest::newRow("second hello") << QByteArray(R"({"kind":"hello","version":1})") << "Invalid session: Unknown message";
        QTest::newRow("unknown kind") << QByteArray(R"({"kind":"teleport","version":1})") << "Invalid session: Unknown message";
        // This kind travels from the host to the device. Its form is right, and it is refused for
        // coming from the wrong side.
        QTest::newRow("controlState") << QByteArray(R"({"kind":"controlState","version":1,"control":"allowed"})")
                                      << "Invalid session: Invalid control status sender";
        QTest::newRow("version 2") << QByteArray(R"({"kind":"ping","version":2})") << "Invalid session: Protocol version mismatch";
        QTest::newRow("not JSON") << QByteArray("ping") << "Invalid session: Invalid JSON";
    }

    void admissionFailures()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, reason);
        start();
        std::unique_ptr<TestClient> client;
        establish(client);
        QVERIFY(client);
        // The bytes go out as the body of a frame just as they stand, without passing through
        // SessionMessage, so a row can hold a body that is not even JSON.
        client->sendFrame(body);
        // The start and the end are compared separately, which leaves room for details of the
        // error between them.
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status().startsWith(reason), kWait);
        QVERIFY(m_session->status().endsWith(kReadySuffix));
        QVERIFY(m_session->reconnectAllowed());
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), TestClient::State::closed, kWait);
        // The client had completed its hello, so its end is reported, and once. Clients that never
        // became a session leave this count at 0.
        QCOMPARE(m_disconnects, 1);
    }

    void pingBeforeHelloIsRefused()
    {
        start();
        TestClient client;
        approve(client);
        QVERIFY(client.connectTo(kLoopback, port()));
        QTRY_VERIFY_WITH_TIMEOUT(!client.messages().isEmpty(), kWait);
        // An approved certificate alone makes no session. Until the client's hello has come, even
        // a ping, which an open session answers, ends the connection.
        client.send(SessionMessage::ofKind(QStringLiteral("ping")));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(), QStringLiteral("Invalid session: Expected authenticated hello") + kReadySuffix, kWait);
    }

    void unknownCertificateIsRefusedInTheHandshake()
    {
        start();
        TestClient stranger;
        QVERIFY(stranger.connectTo(kLoopback, port()));
        // In TLS 1.3 a client can finish its side of the handshake before the host has judged its
        // certificate. The refusal may therefore reach it as an alert, a close or a failure,
        // depending on timing, and all of them count here.
        QTRY_VERIFY_WITH_TIMEOUT(stranger.wasRefused() || stranger.state() == TestClient::State::closed
                                     || stranger.state() == TestClient::State::failed,
                                 kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(),
                                  QStringLiteral("Unknown device. Scan a fresh pairing code on this computer.") + kReadySuffix, kWait);
        QVERIFY(m_session->reconnectAllowed()); // it never was a session, so it ended none
        QVERIFY(stranger.messages().isEmpty());
        QCOMPARE(m_connects, 0);
    }

    void clientsWithoutACertificateOrTls13NeverGetASession_data()
    {
        QTest::addColumn<bool>("presentCertificate");
        QTest::addColumn<int>("maximumVersion");
        QTest::newRow("no certificate") << false << int(TLS1_3_VERSION);
        QTest::newRow("TLS 1.2 at most") << true << int(TLS1_2_VERSION);
    }

    void clientsWithoutACertificateOrTls13NeverGetASession()
    {
        QFETCH(bool, presentCertificate);
        QFETCH(int, maximumVersion);
        start();
        TestClient::Options options;
        options.presentCertificate = presentCertificate;
        options.maximumVersion = maximumVersion;
        TestClient client(options);
        approve(client); // even an approved certificate does not help
        QVERIFY(client.connectTo(kLoopback, port()));
        // The two rows end in different ways. With TLS 1.2 at most, the two sides find no common
        // version; without a certificate, the client may believe the handshake done until the host
        // turns it away. Both states are accepted, and the host's side is checked next.
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == TestClient::State::failed || client.state() == TestClient::State::closed, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->hasConnection(), kWait);
        QVERIFY(client.messages().isEmpty());
        QCOMPARE(m_connects, 0);
    }

    // An independent TLS implementation as the second peer, with a
    // certificate the host has approved unless the row says otherwise.
    void opensslClientsNeverGetASession_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("presentsCertificate");
        QTest::addColumn<bool>("getsTheHostHello");
        // Shows that the certificate files, the address and the openssl command work when
        // everything is right. Without this row the refusals below could come from a peer that
        // never managed to connect.
        QTest::newRow("TLS 1.3, approved: the control") << QStringList{QStringLiteral("-tls1_3")} << true << true;
        QTest::newRow("TLS 1.2, approved") << QStringList{QStringLiteral("-tls1_2")} << true << false;
        QTest::newRow("TLS 1.3 without a certificate") << QStringList{QStringLiteral("-tls1_3")} << false << false;
    }

    void opensslClientsNeverGetASession()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, presentsCertificate);
        QFETCH(bool, getsTheHostHello);
        QTemporaryDir directory;
        QVERIFY(directory.isValid());
        const OpensslPeerFiles peer = OpensslPeerFiles::make(directory);
        QVERIFY(!peer.der.isEmpty());

        start();
        approve(fingerprint(peer.der));
        if (presentsCertificate)
            arguments << QStringLiteral("-cert") << peer.certificate << QStringLiteral("-key") << peer.key;
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                                                             QStringLiteral("127.0.0.1:%1").arg(port())}
                                                     + arguments);
        QVERIFY(openssl.waitForStarted(kWait));
        const QByteArray hostHello = "\"kind\":\"hello\"";
        QByteArray output;
        // Adds what arrived since the last call and returns all of it so far. The waiting macro
        // calls it over and over, and the hello may come in pieces, so a search in the newest
        // piece alone could miss it.
        const auto collect = [&] { return output += openssl.readAllStandardOutput() + openssl.readAllStandardError(); };
        // Either the host's hello arrives, or the host turns openssl away
        // and it ends by itself.
        if (getsTheHostHello)
            QTRY_VERIFY_WITH_TIMEOUT(collect().contains(hostHello), kWait);
        else
            QTRY_VERIFY_WITH_TIMEOUT(openssl.state() == QProcess::NotRunning, kWait);
        openssl.write("hello\n"); // not a frame: ends any session it reaches
        // The end of its input makes s_client quit by itself in case the host has not closed the
        // connection yet. In the refused rows the process is already over.
        openssl.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(openssl.state() == QProcess::NotRunning, kWait);
        collect();
        QVERIFY2(!m_session->hasConnection(), output.constData());
        // Zero in the control row as well: openssl receives the host's hello there but never sends
        // a proper one back.
        QCOMPARE(m_connects, 0);
        QVERIFY2(output.contains(hostHello) == getsTheHostHello, output.constData());
    }

    void pairingFlowTrustsTheDeviceForItsNextConnection_data()
    {
        QTest::addColumn<DeviceAccess>("access");
        QTest::newRow("view only") << DeviceAccess::viewOnly;
        QTest::newRow("view and control") << DeviceAccess::viewAndControl;
    }

    void pairingFlowTrustsTheDeviceForItsNextConnection()
    {
        QFETCH(DeviceAccess, access);
        start();
        m_session->createPairingInvitation(QStringLiteral("Test computer"));
        QVERIFY(m_session->pairingInvitation());
        const QByteArray invitation = *invitationJSON(*m_session->pairingInvitation());

        // Made here, not by the client, because the second client further down has to present the
        // very same certificate.
        m_deviceIdentity = DeviceIdentity::generate().value();
        TestClient::Options options;
        options.identity = m_deviceIdentity;
        TestClient device(options);
        const QString listening = m_session->status();
        QVERIFY(device.connectTo(kLoopback, port()));
        // While a code is on show, a certificate nobody has approved gets through TLS; without a
        // code it is refused there, as unknownCertificateIsRefusedInTheHandshake shows. Trust
        // comes later, from the proof and the user's approval.
        QTRY_COMPARE_WITH_TIMEOUT(device.state(), TestClient::State::connected, kWait);
        QCOMPARE(m_session->status(), listening); // nothing to show before its proof
        QVERIFY(device.sendPairingProof(invitation));
        QTRY_VERIFY_WITH_TIMEOUT(!device.messages().isEmpty(), kWait);
        QCOMPARE(device.messages().first().kind, QStringLiteral("pairPending"));
        QCOMPARE(m_session->pendingFingerprint(), std::optional<QString>(device.fingerprint()));

        m_session->approvePendingDevice(access);
        // The two messages are pairPending and, after the approval, the host's hello. From there
        // on the pairing device goes the same way as a known one, and its own hello completes the
        // session.
        QTRY_COMPARE_WITH_TIMEOUT(device.messages().size(), 2, kWait);
        QCOMPARE(device.messages().last(), hello(QStringLiteral("display"), 1));
        device.sendHello();
        QTRY_VERIFY_WITH_TIMEOUT(m_session->connected(), kWait);
        QCOMPARE(m_session->accessForDevice(device.fingerprint()), std::optional<DeviceAccess>(access));

        // Next time the same device passes the handshake on its own, also
        // with a fresh endpoint on the same keychain.
        device.close();
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->hasConnection(), kWait);
        m_session.reset();
        // approve() is not called here: the new session has to find the device in m_store by
        // itself. It also listens on another port, so the next connection asks port() again.
        start();
        TestClient::Options sameDevice;
        sameDevice.identity = m_deviceIdentity;
        TestClient again(sameDevice);
        QCOMPARE(again.fingerprint(), device.fingerprint());
        QVERIFY(again.connectTo(kLoopback, port()));
        QTRY_VERIFY_WITH_TIMEOUT(!again.messages().isEmpty(), kWait);
        QCOMPARE(again.messages().first(), hello(QStringLiteral("display"), 1));
        // Tells an entry on stored trust from another entry by pairing code, which would also have
        // got through TLS.
        QVERIFY(!m_session->provisionalPairing());
        QCOMPARE(m_session->accessForDevice(again.fingerprint()), std::optional<DeviceAccess>(access));
    }

    // A stream of strangers through TLS on the code, each with a wrong
    // proof: each goes without a word, the code stays on show unchanged, and
    // the device that scanned it pairs with it once, nobody after it. (The
    // 32-byte secret is no more guessable for being tried at.)
    void pairingCodeUnderAStreamOfWrongProofs()
    {
        start();
        m_session->createPairingInvitation(QStringLiteral("Test computer"));
        const PairingInvitation shown = *m_session->pairingInvitation();
        const QByteArray code = *invitationJSON(shown);
        const QString listening = m_session->status();
        // Created after the invitation, whose own status change would otherwise be counted.
        QSignalSpy statusChanges(m_session.get(), &SecureSession::statusChanged);
        PairingInvitation forged = shown;
        for (int attempt = 0; attempt < 20; ++attempt) {
            // The forged invitation is a copy of the real one with just the secret replaced, by
            // new random bytes on each round, so the proof is the one thing that can be wrong with
            // it.
            forged.secret = *secureRandomBytes(PairingInvitation::kSecretBytes);
            TestClient stranger;
            QVERIFY(stranger.connectTo(kLoopback, port()));
            QTRY_COMPARE_WITH_TIMEOUT(stranger.state(), TestClient::State::connected, kWait);
            QVERIFY(stranger.sendPairingProof(*invitationJSON(forged)));
            // Counts on the order of the State enum, where the states of an ended connection come
            // after those of a live one. A new live state placed behind closed would end this wait
            // too early.
            QTRY_VERIFY_WITH_TIMEOUT(stranger.state() >= TestClient::State::closed, kWait);
            QVERIFY(stranger.messages().isEmpty());
        }
        QCOMPARE(statusChanges.count(), 0);
        QCOMPARE(m_session->status(), listening);
        QCOMPARE(m_session->pairingInvitation(), std::optional<PairingInvitation>(shown));
        QVERIFY(m_session->reconnectAllowed());
        QCOMPARE(m_session->pendingConnections(), 0);

        TestClient device;
        QVERIFY(device.connectTo(kLoopback, port()));
        QTRY_COMPARE_WITH_TIMEOUT(device.state(), TestClient::State::connected, kWait);
        QVERIFY(device.sendPairingProof(code));
        QTRY_VERIFY_WITH_TIMEOUT(m_session->pendingFingerprint().has_value(), kWait);
        m_session->approvePendingDevice(DeviceAccess::viewOnly);
        QTRY_COMPARE_WITH_TIMEOUT(device.messages().size(), 2, kWait);
        device.sendHello();
        QTRY_VERIFY_WITH_TIMEOUT(m_session->connected(), kWait);
        device.close();
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->hasConnection(), kWait);

        TestClient second;
        QVERIFY(second.connectTo(kLoopback, port()));
        // The code is used up, so this stranger may be turned away during the handshake or just
        // after it. The test waits until the handshake is over either way, and leaves the result
        // of sending the proof unchecked because the connection may be gone by then.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() != TestClient::State::handshaking, kWait);
        second.sendPairingProof(code);
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == TestClient::State::closed || second.state() == TestClient::State::failed, kWait);
        QVERIFY(second.messages().isEmpty());
        QCOMPARE(m_session->trusted(), QStringList{device.fingerprint()});
        QCOMPARE(m_connects, 1);
    }

    void pairingEndings_data()
    {
        // Picks the action taken once the device waits for approval. The reason is the status
        // without its suffix, and the last column is what reconnectAllowed() must say afterwards:
        // true just for the rejection, which passes true to endSession().
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("reconnectAllowed");
        QTest::newRow("second message after the proof") << "second message" << "Invalid session: Invalid or expired pairing proof" << false;
        QTest::newRow("code expires while waiting") << "expiry" << "Pairing cancelled" << false;
        QTest::newRow("user rejects") << "reject" << "Pairing rejected" << true;
        QTest::newRow("user cancels") << "cancel" << "Pairing cancelled" << false;
        QTest::newRow("new code while waiting") << "new code" << "Pairing cancelled" << false;
    }

    void pairingEndings()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, reason);
        QFETCH(bool, reconnectAllowed);
        auto timing = testTiming();
        // Long enough for the handshake, the proof and the wait for approval to come before the
        // code runs out, and far shorter than kWait, within which the ending has to show.
        if (scenario == u"expiry")
            timing.pairingLifetime = 1500ms;
        start(timing);
        m_session->createPairingInvitation(QStringLiteral("Test computer"));
        const QByteArray invitation = *invitationJSON(*m_session->pairingInvitation());
        TestClient device;
        QVERIFY(device.connectTo(kLoopback, port()));
        QTRY_COMPARE_WITH_TIMEOUT(device.state(), TestClient::State::connected, kWait);
        QVERIFY(device.sendPairingProof(invitation));
        QTRY_VERIFY_WITH_TIMEOUT(m_session->pendingFingerprint().has_value(), kWait);
        // The device waits for approval once it has read this; only then does the user act.
        QTRY_COMPARE_WITH_TIMEOUT(device.messages().size(), 1, kWait);
        QCOMPARE(device.messages().first().kind, QStringLiteral("pairPending"));

        // The expiry has no branch here: the shortened lifetime runs out by itself while the test
        // waits for the status below.
        if (scenario == u"second message")
            QVERIFY(device.sendPairingProof(invitation));
        else if (scenario == u"reject")
            m_session->endSession(QStringLiteral("Pairing rejected"), true);
        else if (scenario == u"cancel")
            m_session->cancelPairing();
        else if (scenario == u"new code")
            m_session->createPairingInvitation(QStringLiteral("Test computer"));

        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(), reason + kReadySuffix, kWait);
        QCOMPARE(m_session->reconnectAllowed(), reconnectAllowed);
        QTRY_VERIFY_WITH_TIMEOUT(device.state() == TestClient::State::closed || device.state() == TestClient::State::failed, kWait);
        QVERIFY(m_session->trusted().isEmpty());
        QCOMPARE(device.messages().size(), 1); // never the host's hello
        // The status says no more than that the pairing was cancelled; that the code had expired
        // is kept apart, in pairingError().
        if (scenario == u"expiry")
            QCOMPARE(m_session->pairingError(), std::optional<QString>(QStringLiteral("Pairing code expired. Refresh to try again.")));
        // Each of these endings takes the code away. In the last scenario a new one was made by
        // the very call that ended the old pairing, so that one is on show.
        QCOMPARE(m_session->pairingInvitation().has_value(), scenario == u"new code");
    }

    void silentClientIsCutOff()
    {
        auto timing = testTiming();
        // Eight pings fit into one idle limit (400 / 50), so a few late answers do not cut off a
        // client that is still answering.
        timing.heartbeatPeriod = 50ms;
        timing.idleLimit = 400ms;
        start(timing);
        std::unique_ptr<TestClient> client;
        establish(client);
        QVERIFY(client);
        client->setAnswersPings(true);
        // Twenty pings span two and a half idle limits: a client answering
        // them stays however late the machine runs them.
        const auto pings = [&] {
            return std::count_if(client->messages().cbegin(), client->messages().cend(),
                                 [](const SessionMessage& m) { return m.kind == u"ping"; });
        };
        // The second half of the condition ends the wait at once if the session drops too early;
        // the check after it then tells the two cases apart.
        QTRY_VERIFY_WITH_TIMEOUT(pings() >= 20 || !m_session->connected(), kWait);
        QVERIFY(m_session->connected());
        client->setAnswersPings(false);
        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(), QStringLiteral("Connection interrupted") + kReadySuffix, kWait);
        QCOMPARE(m_disconnects, 1);
    }

    void noHelloWithinTheLimit()
    {
        auto timing = testTiming();
        // The client is approved and passes TLS, so the handshake limit is behind it. It never
        // sends its hello, which leaves this limit to end the connection.
        timing.authenticationLimit = 500ms;
        start(timing);
        TestClient client;
        approve(client);
        QVERIFY(client.connectTo(kLoopback, port()));
        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(), QStringLiteral("Client authentication timed out") + kReadySuffix, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), TestClient::State::closed, kWait);
    }

    // A stranger that opens TCP and never finishes TLS (silent, or stalled
    // after the start of its hello) is held only until the handshake limit;
    // it goes without a word, the pairing code on show stays, and the
    // owner's device gets in.
    void halfOpenConnectionsLeaveQuickly_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("silent") << QByteArray();
        // A TLS record header announcing a ClientHello, and the first bytes of it.
        QTest::newRow("stalled mid-handshake") << QByteArray::fromHex("1603010200010001fc0303");
    }

    void halfOpenConnectionsLeaveQuickly()
    {
        QFETCH(QByteArray, sent);
        auto timing = testTiming();
        timing.handshakeLimit = 500ms;
        start(timing);
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        QVERIFY(m_session->pairingInvitation());
        const QByteArray secret = m_session->pairingInvitation()->secret;
        const QString before = m_session->status();

        // A plain TCP socket, so that nothing of TLS is sent except the bytes of the row.
        QTcpSocket stranger;
        stranger.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(stranger.waitForConnected(kWait));
        if (!sent.isEmpty()) {
            stranger.write(sent);
            QVERIFY(stranger.waitForBytesWritten(kWait));
        }
        // The connection must first be seen as pending. Otherwise the 0 awaited next could mean
        // that the host had not noticed it yet.
        QTRY_COMPARE_WITH_TIMEOUT(m_session->pendingConnections(), 1, kWait);
        QElapsedTimer held;
        held.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_session->pendingConnections(), 0, kWait);
        // Far below the hello's 60 seconds, whatever the machine's load.
        QVERIFY2(held.elapsed() < 10'000, qPrintable(QString::number(held.elapsed())));
        QCOMPARE(m_session->status(), before);
        QVERIFY(m_session->pairingInvitation());
        QCOMPARE(m_session->pairingInvitation()->secret, secret);
        QVERIFY(!m_session->hasConnection());
        QCOMPARE(m_disconnects, 0);
        QCOMPARE(m_connects, 0);
        QTRY_COMPARE_WITH_TIMEOUT(stranger.state(), QAbstractSocket::UnconnectedState, kWait);

        // The code is still on show at this point, and the listener still takes an approved device
        // through to a full session.
        std::unique_ptr<TestClient> owner;
        establish(owner);
        QVERIFY(owner);
    }

    // The client's side vanishes (a reset, no close_notify) and the host's
    // next send is what finds out: the session ends saying so.
    void sendFailureEndsTheSessionSayingSo()
    {
        start();
        std::unique_ptr<TestClient> client;
        establish(client);
        QVERIFY(client);
        client->reset();
        // Not processing events, so that the host's send, not its read, is
        // what finds out: wait until the kernel took the reset.
        const QDeadlineTimer resetArrives(kWait);
        // Once the kernel has taken the reset, the connection is no longer in the established
        // state, so the count falls from 1 to 0 although the host has read nothing.
        while (hostSockets(port(), kEstablished) > 0 && !resetArrives.hasExpired())
            QThread::msleep(1);
        QCOMPARE(hostSockets(port(), kEstablished), 0);
        m_session->send(SessionMessage::ofKind(QStringLiteral("ping")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->hasConnection(), kWait);
        QVERIFY2(m_session->status().startsWith(QStringLiteral("Sending failed: ")), qPrintable(m_session->status()));
        QVERIFY(m_session->status().endsWith(kReadySuffix));
        QVERIFY(m_session->reconnectAllowed());
    }

    // The host issues no session ticket, so nothing can skip the certificate
    // check by resuming: a stranger offering an approved device's session
    // still goes through a full handshake and is refused.
    void noTicketsAndNoResumption()
    {
        start();
        std::unique_ptr<TestClient> approved;
        establish(approved);
        QVERIFY(approved);
        // Tickets come right after the handshake, before the host's hello.
        QCOMPARE(approved->ticketsReceived(), 0);
        // Shared ownership keeps the TLS session alive after its client has closed, so that the
        // second client can offer it.
        const std::shared_ptr<SSL_SESSION> kept = approved->session();
        QVERIFY(kept);
        QCOMPARE(SSL_SESSION_is_resumable(kept.get()), 0);
        approved->close();
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->hasConnection(), kWait);

        TestClient::Options options;
        // The second client has an identity of its own that nobody approved; the session it offers
        // is the one thing it has from the approved device. Being refused as an unknown device
        // shows that its own certificate was looked at.
        options.resumeSession = kept;
        TestClient stranger(options);
        QVERIFY(stranger.connectTo(kLoopback, port()));
        QTRY_VERIFY_WITH_TIMEOUT(m_session->status().startsWith(QStringLiteral("Unknown device.")), kWait);
        QVERIFY(!stranger.resumed());
        QCOMPARE(stranger.ticketsReceived(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(stranger.state() == TestClient::State::failed
                                     || stranger.state() == TestClient::State::closed,
                                 kWait);
        QVERIFY(stranger.messages().isEmpty());
        QCOMPARE(m_connects, 1);
    }

    void secondClientIsDroppedWithoutDisturbingTheFirst()
    {
        auto timing = testTiming();
        timing.acceptSpacing = 1000ms;
        start(timing);
        std::unique_ptr<TestClient> first;
        establish(first);
        QVERIFY(first);
        TestClient second;
        approve(second);
        QVERIFY(second.connectTo(kLoopback, port()));
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == TestClient::State::closed || second.state() == TestClient::State::failed, kWait);
        QVERIFY(second.messages().isEmpty());
        QVERIFY(m_session->connected());
        QCOMPARE(m_session->peerFingerprint(), std::optional<QString>(first->fingerprint()));
        // A pong shows that the first session is still being served, which connected() alone would
        // not prove.
        first->send(SessionMessage::ofKind(QStringLiteral("ping")));
        QTRY_VERIFY_WITH_TIMEOUT(first->messages().last().kind == u"pong", kWait);

        // After the first ends, one address opens one connection a spacing:
        // a second right behind an accepted one is dropped.
        first->close();
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->hasConnection(), kWait);
        // Just over the 1000 ms spacing, so that the next connection is not counted as too close
        // to the earlier ones from this address. The client after it follows without a pause and
        // falls inside the spacing.
        QTest::qWait(1100);
        TestClient accepted;
        approve(accepted);
        QVERIFY(accepted.connectTo(kLoopback, port()));
        TestClient soon;
        approve(soon);
        QVERIFY(soon.connectTo(kLoopback, port()));
        QTRY_VERIFY_WITH_TIMEOUT(!accepted.messages().isEmpty(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(soon.state() == TestClient::State::closed || soon.state() == TestClient::State::failed, kWait);
        QVERIFY(soon.messages().isEmpty());
    }

    // A stranger holding twenty stalled handshakes from ten addresses, each
    // connecting again the moment it is dropped, with the spacing and limits
    // the product runs with: the owner's device still gets its hello at once,
    // and nothing the stranger does shows.
    void strangersHoldingHandshakesDoNotKeepTheOwnerOut()
    {
        auto timing = testTiming();
        // A default Timing supplies the product's spacing in place of the zero from testTiming();
        // the handshake limit was never changed.
        timing.acceptSpacing = SecureSession::Timing{}.acceptSpacing;
        start(timing);
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        const PairingInvitation code = m_session->pairingInvitation().value();
        QStringList statuses;
        // Connected after the code was made, so the list holds just what happens once the
        // strangers arrive. It is compared as a whole at the end, where one extra entry caused by
        // a stranger would fail the test.
        connect(m_session.get(), &SecureSession::statusChanged, this, [&] { statuses.append(m_session->status()); });
        qsizetype mostHeld = 0;
        QTimer sampler;
        // Samples the kernel's table every 10 ms while the event loop runs, and keeps the highest
        // count. An unreadable table gives -1, which never raises the maximum above 0, so the
        // later check for more than 0 also proves that the sampling worked.
        connect(&sampler, &QTimer::timeout, this, [&] { mostHeld = std::max(mostHeld, hostSockets(port())); });
        sampler.start(10);

        StalledHandshakes strangers(port(), 20, 10);
        strangers.start();
        // Every address gets in again after its spacing, pushing out the oldest.
        QTRY_VERIFY_WITH_TIMEOUT(strangers.dropped() > 20, 3 * kWait);
        // The owner is to arrive at the worst moment, with every pending place taken, so its
        // connection can get in only by pushing out a stranger.
        QTRY_COMPARE_WITH_TIMEOUT(m_session->pendingConnections(), PendingConnections::kMaximum, kWait);

        TestClient owner;
        approve(owner);
        QElapsedTimer waited;
        waited.start();
        QVERIFY(owner.connectTo(kLoopback, port()));
        // Also ends when the owner is dropped, so that such a run fails at the check of the
        // message below and not after the full wait. value(0) gives an empty message there if none
        // has come.
        QTRY_VERIFY_WITH_TIMEOUT(!owner.messages().isEmpty() || owner.state() >= TestClient::State::closed, kWait);
        const qint64 helloAfter = waited.elapsed();
        qInfo("owner's hello after %lld ms among strangers dropped %d times", qlonglong(helloAfter), strangers.dropped());
        QCOMPARE(owner.messages().value(0).kind, QStringLiteral("hello"));
        // A stalled stranger is held up to 5 s: the owner waited for none of
        // them. (How soon it gets in is for bench_host_soak to tell.)
        QVERIFY2(helloAfter < 4000, qPrintable(QString::number(helloAfter)));
        owner.sendHello();
        QTRY_VERIFY_WITH_TIMEOUT(m_session->connected(), kWait);

        // The strangers go on against the live session for a while: a
        // negative check, nothing they do may end it or show.
        QTest::qWait(1500);
        QVERIFY(m_session->connected());
        strangers.stop();
        sampler.stop();
        QCOMPARE(m_connects, 1);
        QCOMPARE(m_disconnects, 0);
        // Both entries belong to the owner's connection. Twenty stalled strangers, and those that
        // came back after being dropped, added none.
        QCOMPARE(statuses, (QStringList{QStringLiteral("Authenticating client…"),
                                        QStringLiteral("Authenticated · Encrypted connection")}));
        QCOMPARE(m_session->pairingInvitation(), std::optional<PairingInvitation>(code));
        qInfo("at most %lld client sockets held at once", qlonglong(mostHeld));
        QVERIFY(mostHeld > 0);
        // The pending ones and the session, and for a moment the connection
        // just accepted: its address is known only once it is, and then the
        // one it pushes out goes.
        QVERIFY2(mostHeld <= PendingConnections::kMaximum + 2, qPrintable(QString::number(mostHeld)));
    }

    // With strangers holding handshakes, and one of them through TLS on the
    // code with a wrong proof, the code still admits one device, once.
    void pairingCodeAdmitsOneDeviceOnceAmongStrangers()
    {
        auto timing = testTiming();
        timing.acceptSpacing = SecureSession::Timing{}.acceptSpacing;
        start(timing);
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        const QByteArray invitation = *invitationJSON(*m_session->pairingInvitation());
        StalledHandshakes strangers(port(), 20, 10);
        strangers.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_session->pendingConnections(), PendingConnections::kMaximum, kWait);
        const QString listening = m_session->status();

        // The stranger guesses: a proof made with another secret.
        TestClient guesser;
        QVERIFY(guesser.connectTo(QStringLiteral("127.0.0.1"), port()));
        QTRY_COMPARE_WITH_TIMEOUT(guesser.state(), TestClient::State::connected, kWait);
        QJsonObject guessed = QJsonDocument::fromJson(invitation).object();
        // Thirty-two bytes, like a real secret, with the rest of the invitation unchanged, so the
        // guess is refused for its value and not for its form.
        guessed.insert(QStringLiteral("secret"), QString::fromLatin1(QByteArray(32, 'g').toBase64()));
        QVERIFY(guesser.sendPairingProof(QJsonDocument(guessed).toJson(QJsonDocument::Compact)));
        QTRY_VERIFY_WITH_TIMEOUT(guesser.state() >= TestClient::State::closed, kWait);
        QVERIFY(guesser.messages().isEmpty());
        QCOMPARE(m_session->status(), listening);
        QVERIFY(m_session->pairingInvitation());

        QTest::qWait(1100); // past the spacing of this address
        TestClient device;
        QVERIFY(device.connectTo(kLoopback, port()));
        QTRY_COMPARE_WITH_TIMEOUT(device.state(), TestClient::State::connected, kWait);
        QVERIFY(device.sendPairingProof(invitation));
        QTRY_VERIFY_WITH_TIMEOUT(!device.messages().isEmpty(), kWait);
        QCOMPARE(device.messages().first().kind, QStringLiteral("pairPending"));
        QCOMPARE(m_session->pendingFingerprint(), std::optional<QString>(device.fingerprint()));
        // The code is gone as soon as a proof is accepted, before the user has decided. No other
        // device can use it while this one waits for approval.
        QVERIFY(!m_session->pairingInvitation());

        // The used-up code lets nobody else through, strangers or not.
        QTest::qWait(1100);
        TestClient second;
        QVERIFY(second.connectTo(kLoopback, port()));
        QTRY_VERIFY_WITH_TIMEOUT(second.state() >= TestClient::State::closed, kWait);
        QVERIFY(second.messages().isEmpty());

        // The approval comes after the second stranger was turned away, which shows that the
        // waiting device was not disturbed by it.
        m_session->approvePendingDevice(DeviceAccess::viewOnly);
        QTRY_COMPARE_WITH_TIMEOUT(device.messages().size(), 2, kWait);
        device.sendHello();
        QTRY_VERIFY_WITH_TIMEOUT(m_session->connected(), kWait);
        strangers.stop();
        QCOMPARE(m_session->trusted(), QStringList{device.fingerprint()});
        QCOMPARE(m_connects, 1);
    }

    void portInUse()
    {
        auto timing = testTiming();
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, timing.port));
        // Built by hand, because start() waits for a listener that is ready, and there is none
        // while the holder keeps the port.
        m_session = std::make_unique<SecureSession>(m_store, std::make_shared<TlsListenerFactory>(), timing);
        // The waiting status may have passed by the time the test looks, so each change is
        // recorded and the list is searched afterwards.
        QStringList statuses;
        connect(m_session.get(), &SecureSession::statusChanged, this, [&] { statuses.append(m_session->status()); });
        m_session->startListening(kLoopback);
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->listening(), kWait);
        QVERIFY(statuses.contains(QStringLiteral("Waiting for the connection port to become available…")));
        QCOMPARE(m_session->status(), QStringLiteral("Sharing couldn’t start because its connection port is still in use. "
                                                     "Wait a moment, then try Start sharing again."));

        // Released while retrying: the listener comes up.
        m_session->startListening(kLoopback);
        // The port is released only after the host has said that it waits, so the listener that
        // comes up is the work of a later try, not of the first.
        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(), QStringLiteral("Waiting for the connection port to become available…"), kWait);
        holder.close();
        QTRY_VERIFY_WITH_TIMEOUT(m_session->listenerReady(), kWait);
    }

    void clientThatStopsReadingHitsTheSendLimit()
    {
        start();
        TestClient::Options options;
        // A small receive buffer means the kernel takes little on the client's behalf, and the
        // host's unsent data piles up soon.
        options.receiveBufferBytes = 4096;
        TestClient client(options);
        approve(client);
        QVERIFY(client.connectTo(kLoopback, port()));
        QTRY_VERIFY_WITH_TIMEOUT(!client.messages().isEmpty(), kWait);
        client.sendHello();
        QTRY_VERIFY_WITH_TIMEOUT(m_session->connected(), kWait);
        // Reading stops only now, because the client had to receive the host's hello to get this
        // far.
        client.setReading(false);

        SessionMessage offer = SessionMessage::ofKind(QStringLiteral("offer"));
        offer.text = QString(100'000, u'a');
        // At most 200 messages of 100,000 letters, some 20 MB, are offered, and the loop stops at
        // the message that ends the session. The short wait after each lets the event loop write
        // and report.
        for (int i = 0; i < 200 && m_session->connected(); ++i) {
            m_session->send(offer);
            QTest::qWait(5);
        }
        // Compared without waiting: the loop above has either seen the session end or run out of
        // messages, and in the second case the status is a different one.
        QCOMPARE(m_session->status(), QStringLiteral("Session send limit exceeded") + kReadySuffix);
        QCOMPARE(m_session->sendBytes(), 0);
    }

    void nothingIsLeftBehindAfterManySessions()
    {
        start();
        // Taken with the listener already up but before the first client, so the listener's own
        // descriptors are on both sides of the comparison.
        const qsizetype before = openDescriptors();
        for (int cycle = 0; cycle < 300; ++cycle) {
            // Both ends of the connection are in this process. The client is destroyed at the end
            // of each cycle, so its descriptors must be gone as well; one left over per session
            // would add up to 300.
            auto client = std::make_unique<TestClient>();
            approve(*client);
            QVERIFY(client->connectTo(kLoopback, port()));
            QTRY_VERIFY_WITH_TIMEOUT(!client->messages().isEmpty(), kWait);
            client->sendHello();
            QTRY_VERIFY_WITH_TIMEOUT(m_session->connected(), kWait);
            client->close();
            QTRY_VERIFY_WITH_TIMEOUT(!m_session->hasConnection(), kWait);
        }
        // Closed connections let go of their descriptors once the loop gets to them.
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, kWait);
        qInfo("open descriptors before and after 300 sessions: %lld", qlonglong(before));
        // Each of the 300 sessions is reported once as begun and once as ended, so none was lost
        // or counted twice.
        QCOMPARE(m_connects, 300);
        QCOMPARE(m_disconnects, 300);
    }
};

// Runs the tests on an event loop without a GUI, which is enough for sockets, timers and signals
// and needs no display.
QTEST_GUILESS_MAIN(SecureSessionTlsTest)
#include "tst_SecureSessionTls.moc"
