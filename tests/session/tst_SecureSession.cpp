// The secure session's state machine, driven through fake listeners and
// connections with shortened waits. The same flows over real TLS are in
// tests/integration.
#include "session/SecureSession.h"

#include "../support/FakeSecretBackend.h"
#include "../support/FakeSessionConnection.h"
#include "../support/FakeSessionListener.h"
#include "common/StrictBase64.h"
#include "identity/Fingerprint.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>

using namespace std::chrono_literals;

// Plays the network and the secret store against one SecureSession and checks what it does in
// return. A test reports listener states, hands connections to the listener's handler, calls the
// verify callback the session gave the factory, then reports a connection ready and delivers
// framed messages. The results are read from the session's getters and signals, from the frames
// and cancel flags of the fakes, and from the fixture's callback counters. Order matters: trust or
// a pairing code comes before the handshake, a listener before a connection, ready before
// messages. Store, factory and session are new for every test run; the two client certificates are
// shared by all.
Q_DECLARE_METATYPE(DeviceAccess)

namespace {

const QString kAddress = QStringLiteral("100.101.102.103");
// Follows the reason in the status when a session ends while the listener goes on. Texts set by
// stopping the listener, such as "Stopped" or "Device revoked", stand without it.
const QString kReadySuffix = QStringLiteral(" · Listener ready");

// The values depend on each other. The idle limit spans 20 heartbeat periods (400 ms against 20
// ms), so a few late pongs do not cut a session, and the fixed waits of 200 ms in the tests are
// chosen to pass the acceptance spacing of 150 ms. The handshake and proof limits keep their
// defaults here; tests that need them short set them and call makeSession again.
SecureSession::Timing shortTiming()
{
    SecureSession::Timing timing;
    timing.authenticationLimit = 2000ms;
    timing.heartbeatPeriod = 20ms;
    timing.idleLimit = 400ms;
    timing.pairingLifetime = 2000ms;
    timing.acceptSpacing = 150ms;
    timing.firstRetryWait = 20ms;
    return timing;
}

// A client certificate, made once: its DER bytes and fingerprint.
struct ClientCertificate {
    QByteArray der;
    QString fingerprint;
};

// Each call generates a new identity, so two results stand for two different devices. Just the
// certificate is kept: the fake handshake hands over DER bytes and needs no private key.
ClientCertificate makeCertificate()
{
    const QByteArray der = DeviceIdentity::generate().value().certificate;
    return ClientCertificate{der, fingerprint(der)};
}

// The local static is filled on the first call and lives until the program ends, so a fingerprint
// approved in one step of a test is still the one shown in a later handshake.
const ClientCertificate& clientCertificate()
{
    static const ClientCertificate certificate = makeCertificate();
    return certificate;
}

// Another device, approved in the tests that need two.
const ClientCertificate& secondCertificate()
{
    static const ClientCertificate certificate = makeCertificate();
    return certificate;
}

// The message must be encodable, as value() is taken unchecked. Results can be joined with + to
// put several messages into one read, which is how the tests reach the code that handles bytes
// behind a message.
QByteArray frameOf(const SessionMessage& message)
{
    return SessionFramer::frame(message.encode().value());
}

// Undoes frameOf for exactly one whole frame: it skips the header without looking at the length in
// it and decodes the rest. The view borrows the caller's bytes, which outlive the call.
SessionMessage decodeFrame(const QByteArray& frame)
{
    return SessionMessage::decode(QByteArrayView(frame).sliced(SessionFramer::kHeaderBytes)).value();
}

// Serves in both directions: as what a client sends, and as the value the host's own first frame
// is compared with. A change to the purpose or control version here therefore also changes what
// the tests demand of the host.
SessionMessage hello(const QString& purpose = QStringLiteral("display"))
{
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("hello"));
    message.text = purpose;
    message.controlVersion = 1;
    return message;
}

} // namespace

// Fixture and tests in one class; the private slots are what Qt Test runs. A QVERIFY that fails
// inside a helper such as listen or trustClient records the failure and returns from that helper,
// not from the test that called it, so later failures in the same test may just be its
// consequences.
class SecureSessionTest : public QObject {
    Q_OBJECT

private:
    // Shared by the session's store and by the separate writer in trustClient, which is how an
    // approval written by one is seen by the other. Tests set its failure fields to make the next
    // read or write fail.
    std::shared_ptr<FakeSecretBackend> m_backend;
    // Keeps the listeners it made, in order, and the parameters of the last one, including the
    // session's verify callback. It outlives a session replaced by makeSession.
    std::shared_ptr<FakeListenerFactory> m_factory;
    std::unique_ptr<SecureSession> m_session;
    // Calls of the session's connected handler since init. makeSession does not reset it, nor the
    // two fields below.
    int m_connects = 0;
    int m_disconnects = 0;
    // What the session handed to its message handler, in order. Tests use it to tell messages that
    // were passed on from those the session kept or refused.
    QList<SessionMessage> m_passedOn;

    // Builds a session over the current backend and factory and destroys the one before it. Tests
    // with their own time limits call it a second time, and must do so before they listen or
    // attach a signal spy, because both belong to one session object.
    void makeSession(SecureSession::Timing timing = shortTiming())
    {
        m_session = std::make_unique<SecureSession>(SecureStore(QString(SecureStore::kHostService), m_backend), m_factory, timing);
        m_session->setOnConnected([this] { ++m_connects; });
        m_session->setOnDisconnected([this] { ++m_disconnects; });
        m_session->setOnMessage([this](const SessionMessage& message) { m_passedOn.append(message); });
    }

    // Installs `call` as the named handler of the session.
    void install(const QString& handler, std::function<void()> call)
    {
        // One branch runs, so the call is moved once. The message handler needs a wrapper to drop
        // its argument; a name other than the first three selects the authorization handler.
        if (handler == u"message")
            m_session->setOnMessage([call = std::move(call)](const SessionMessage&) { call(); });
        else if (handler == u"connected")
            m_session->setOnConnected(std::move(call));
        else if (handler == u"disconnected")
            m_session->setOnDisconnected(std::move(call));
        else
            m_session->setOnAuthorizationChanged(std::move(call));
    }

    // Listening and ready on kAddress.
    void listen()
    {
        // The fake listener does not become ready by itself: the test has to report it, and does
        // so here. Calling listen again replaces the listener, which the tests of stale listeners
        // rely on.
        m_session->startListening(kAddress);
        QVERIFY(m_factory->latest());
        m_factory->latest()->report(SessionListener::State::ready);
        QVERIFY(m_session->listenerReady());
    }

    // Writes the approval through a second DeviceTrust on the same backend and then makes the
    // session read it, as the session does not see the write by itself. The writer loads first
    // because saveTrust takes the whole map: after approving secondCertificate, a call for
    // clientCertificate leaves both approved, while starting from an empty map would drop the
    // first.
    void trustClient(DeviceAccess access = DeviceAccess::viewAndControl, const ClientCertificate& device = clientCertificate())
    {
        DeviceTrust writer(SecureStore(QString(SecureStore::kHostService), m_backend));
        QVERIFY(writer.loadTrust().ok());
        DeviceAccessMap devices = writer.deviceAccess();
        devices.insert(device.fingerprint, access);
        QVERIFY(writer.saveTrust(devices).ok());
        QVERIFY(m_session->loadTrust().ok());
    }

    // A connection offered by the current listener; when it was taken and
    // `verify` is set, its TLS handshake shows the certificate.
    std::shared_ptr<FakeSessionConnection> offerConnection(bool verify = true, bool* verdict = nullptr,
                                                           const ClientCertificate& certificate = clientCertificate())
    {
        // The handler decides first whether to take the connection. One it cancelled never gets as
        // far as a certificate, so verifyClient is not called and verdict keeps the caller's
        // value; starting it at the opposite of the expected answer makes a handshake that never
        // ran show up as a failure.
        auto connection = std::make_shared<FakeSessionConnection>();
        m_factory->latest()->connectionHandler(connection);
        if (verify && connection->started && !connection->cancelled) {
            // The callback comes from the newest listener's parameters and identifies the
            // connection by its pointer. The certificate chain has one entry, the device's own.
            const bool accepted = m_factory->lastParameters.verifyClient(connection.get(), {certificate.der});
            if (verdict)
                *verdict = accepted;
        }
        return connection;
    }

    // Ties together the secret of the code on show, the host's certificate and the device's
    // certificate, so a proof fits one code, one host and one device. It dereferences the
    // invitation and must be called while a code is on show; a delivered valid proof uses the code
    // up, so a test that needs the proof twice keeps the message.
    SessionMessage pairingProofFor(const ClientCertificate& device) const
    {
        SessionMessage pair = SessionMessage::ofKind(QStringLiteral("pair"));
        pair.proof = pairingProof(m_session->pairingInvitation()->secret, fingerprint(m_session->identity()->certificate()),
                                  device.fingerprint);
        return pair;
    }

    // An approved client through the handshake and its hello.
    std::shared_ptr<FakeSessionConnection> establish(const QString& purpose = QStringLiteral("display"))
    {
        // The order is fixed: the approval must be loaded before the certificate is judged, the
        // listener must exist before a connection is offered, and the hello counts once TLS is
        // ready. The device is approved for view and control, and on return the session is
        // connected.
        trustClient();
        listen();
        auto connection = offerConnection();
        connection->report(SessionConnection::State::ready);
        connection->deliver(frameOf(hello(purpose)));
        return connection;
    }

private Q_SLOTS:
    // Qt Test runs this before each test and before each data row, so every row starts with an
    // empty store, no listener and no injected failure.
    void init()
    {
        m_backend = std::make_shared<FakeSecretBackend>();
        m_factory = std::make_shared<FakeListenerFactory>();
        m_connects = 0;
        m_disconnects = 0;
        m_passedOn.clear();
        makeSession();
    }

    // Runs after a failed test as well. Destroying the session here, while the fakes still exist,
    // ends its timers before the next test starts.
    void cleanup() { m_session.reset(); }

    // MARK: listener

    void bindAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("acceptable");
        for (const char* good : {"127.0.0.1", "::1", "100.64.0.0", "100.127.255.255", "fd7a:115c:a1e0::1"})
            QTest::newRow(good) << QString::fromLatin1(good) << true;
        for (const char* bad : {"localhost", "127.0.0.2", "0:0:0:0:0:0:0:1", "100.63.255.255", "100.128.0.0", "192.168.1.2",
                                "fd7a:115c:a1e1::1", ""})
            QTest::newRow(bad) << QString::fromLatin1(bad) << false;
    }

    void bindAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, acceptable);
        m_session->startListening(address);
        QCOMPARE(m_session->listening(), acceptable);
        // A refused address must not reach the factory at all, so the count of listeners made is
        // checked and not just the state.
        QCOMPARE(m_factory->made.size(), acceptable ? 1 : 0);
        if (!acceptable) {
            QCOMPARE(m_session->status(), QStringLiteral("Bind to a local Tailscale IP or 127.0.0.1."));
            return;
        }
        QCOMPARE(m_session->status(), QStringLiteral("Starting secure listener…"));
        // The factory has to receive the address as it was given, since that is what gets bound
        // and what the status and boundAddress show later.
        QCOMPARE(m_factory->lastParameters.address, address);
        QCOMPARE(m_factory->lastParameters.port, quint16(48223));
        QCOMPARE(m_factory->lastParameters.keepAliveIdleSeconds, 10);
        m_factory->latest()->report(SessionListener::State::ready);
        // IPv6 addresses are written without brackets.
        QCOMPARE(m_session->status(), QStringLiteral("Listening securely on ") + address + QStringLiteral(":48223"));
        QCOMPARE(m_session->boundAddress(), address);
    }

    void portInUseIsRetriedWithGrowingWaits()
    {
        m_session->startListening(kAddress);
        QElapsedTimer clock;
        QList<qint64> reopenedAt;
        // Five failures and four reopenings: attempts 0 to 3 each lead to a new listener, and the
        // fifth failure gives up. On entering a round, one listener more than the attempt's number
        // has been made.
        for (int attempt = 0; attempt <= 4; ++attempt) {
            QCOMPARE(m_factory->made.size(), attempt + 1);
            // Started before the report, because the retry wait begins inside it. The time taken
            // below therefore covers the whole wait and can be held against a lower bound.
            clock.start();
            m_factory->latest()->report(SessionListener::State::failed, EADDRINUSE, QStringLiteral("Address already in use"));
            // The failed listener is released before the wait, not when its successor opens, so it
            // cannot be what keeps the port busy.
            QVERIFY(m_factory->made.at(attempt)->cancelled);
            if (attempt < 4) {
                QCOMPARE(m_session->status(), QStringLiteral("Waiting for the connection port to become available…"));
                QVERIFY(m_session->listening());
                // Runs the event loop until the retry timer has fired. A plain comparison would
                // block the timer and never see the new listener.
                QTRY_COMPARE_WITH_TIMEOUT(m_factory->made.size(), attempt + 2, 5000);
                // The text stays while the reopened listener starts.
                QCOMPARE(m_session->status(), QStringLiteral("Waiting for the connection port to become available…"));
                reopenedAt.append(clock.elapsed());
            }
        }
        // Waits of 20, 40, 80 and 160 ms here; coarse timers may fire up to
        // 5 % early, and a loaded machine runs them late, by seconds at worst.
        constexpr qint64 kLateSlack = 3000;
        for (int attempt = 0; attempt < 4; ++attempt) {
            // The wait doubles from firstRetryWait: attempt 0 gives 20 ms, attempt 3 gives 20 * 8
            // = 160 ms. For the last one the bounds below are 160 * 9 / 10 = 144 ms and 160 + 3000
            // = 3160 ms, loose above and tight below, since a timer can be late but must not skip
            // the growth.
            const qint64 wait = 20 * (1 << attempt);
            const QByteArray took = QByteArray::number(reopenedAt.at(attempt));
            QVERIFY2(reopenedAt.at(attempt) >= wait * 9 / 10, took.constData());
            QVERIFY2(reopenedAt.at(attempt) <= wait + kLateSlack, took.constData());
        }
        QCOMPARE(m_session->status(), QStringLiteral("Sharing couldn’t start because its connection port is still in use. "
                                                     "Wait a moment, then try Start sharing again."));
        QVERIFY(!m_session->listening());
    }

    void stopDuringRetryWaitOpensNothing()
    {
        m_session->startListening(kAddress);
        m_factory->latest()->report(SessionListener::State::failed, EADDRINUSE, QStringLiteral("Address already in use"));
        // Comes without a return to the event loop after the failure, so it is certain to fall
        // into the 20 ms wait. Stopping has to cancel the pending retry, or sharing would start
        // again after the owner ended it.
        m_session->stopListening(QStringLiteral("Stopped"));
        // A negative check: five times the retry wait, by which a retry
        // that was not cancelled would have opened a listener.
        QTest::qWait(100);
        QCOMPARE(m_factory->made.size(), 1);
        QCOMPARE(m_session->status(), QStringLiteral("Stopped"));
    }

    void otherListenerFailures()
    {
        m_session->startListening(kAddress);
        // An error other than the port being in use is not waited out: listening ends at once and
        // the status carries the listener's own text.
        m_factory->latest()->report(SessionListener::State::failed, EACCES, QStringLiteral("Permission denied"));
        QCOMPARE(m_session->status(), QStringLiteral("Listener failed: Permission denied"));
        QVERIFY(!m_session->listening());

        // Here the factory itself fails and there is no listener to report anything. The status is
        // then the bare error message, without the "Listener failed" prefix.
        m_factory->creationFailure = TessalError{QStringLiteral("Cannot assign requested address")};
        m_session->startListening(kAddress);
        QCOMPARE(m_session->status(), QStringLiteral("Cannot assign requested address"));
        QVERIFY(!m_session->listening());
    }

    void staleListenerReportsAreIgnored()
    {
        m_session->startListening(kAddress);
        // Held on to because latest() names the new listener after the second start, while the
        // test still has to speak for the old one.
        const auto old = m_factory->latest();
        m_session->startListening(kAddress);
        QVERIFY(old->cancelled);
        old->report(SessionListener::State::ready);
        QVERIFY(!m_session->listenerReady());
        QCOMPARE(m_session->status(), QStringLiteral("Starting secure listener…"));
        auto connection = std::make_shared<FakeSessionConnection>();
        // A connection that arrives late through the replaced listener must be cancelled and not
        // just ignored; otherwise its peer would be left hanging on an open connection.
        old->connectionHandler(connection);
        QVERIFY(connection->cancelled);
        QVERIFY(!m_session->hasConnection());
    }

    void trustLoadFailureKeepsTheListenerStopped()
    {
        // The number 2 comes back in the status text below. Trust is read before a listener is
        // made, so without a readable list of approved devices nothing is opened.
        m_backend->copyFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 2};
        m_session->startListening(kAddress);
        QCOMPARE(m_session->status(), QStringLiteral("Keychain read failed (2)."));
        QVERIFY(!m_session->listening());
        QVERIFY(m_factory->made.isEmpty());
    }

    // MARK: accepting and verifying

    // Handshakes run side by side, up to their bounds; one of the source
    // holding the most makes room, an approved device's last, and an address
    // opens one a spacing. (Which one goes in every case: tst_PendingConnections.)
    void connectionsWaitSideBySideWithinTheirBounds()
    {
        trustClient();
        listen();
        auto approved = offerConnection(); // finished TLS with its certificate, not yet ready
        QList<std::shared_ptr<FakeSessionConnection>> strangers;
        // Starts at 1 because the approved device already holds one place, so the pending
        // connections come to exactly kMaximum without pushing one out.
        for (qsizetype i = 1; i < PendingConnections::kMaximum; ++i)
            strangers.append(offerConnection(false));
        QCOMPARE(m_session->pendingConnections(), PendingConnections::kMaximum);
        QVERIFY(std::none_of(strangers.cbegin(), strangers.cend(), [](const auto& c) { return c->cancelled; }));

        // One above the bound. The approved device is the oldest of all, yet the first stranger
        // goes: having shown an approved certificate counts for more than age.
        auto next = offerConnection(false);
        QVERIFY(next->started);
        QCOMPARE(m_session->pendingConnections(), PendingConnections::kMaximum);
        QVERIFY(strangers.first()->cancelled); // the oldest that showed nothing
        QVERIFY(!approved->cancelled);
        QVERIFY(!strangers[1]->cancelled);

        auto fromAddress = [&](const QString& address) {
            auto connection = std::make_shared<FakeSessionConnection>();
            connection->address = address;
            m_factory->latest()->connectionHandler(connection);
            return connection;
        };
        // One address, however written: a second connection within the
        // spacing is refused; with every other source holding one, each
        // later one of the address replaces its own last.
        const QString address = QStringLiteral("100.100.1.1");
        auto first = fromAddress(address);
        QVERIFY(first->started);
        QVERIFY(strangers[1]->cancelled);
        // The IPv4-mapped spelling of the address used just above. If addresses were compared as
        // text, a peer could get round the spacing by changing the spelling. Refusal means it is
        // cancelled without having been started.
        auto tooSoon = fromAddress(QStringLiteral("::ffff:100.100.1.1"));
        QVERIFY(tooSoon->cancelled);
        QVERIFY(!tooSoon->started);
        // 150 ms of spacing plus 50 ms of margin, after which the address may open another
        // connection.
        QTest::qWait(int(shortTiming().acceptSpacing.count()) + 50);
        auto second = fromAddress(address);
        QVERIFY(second->started && first->cancelled);
        QTest::qWait(int(shortTiming().acceptSpacing.count()) + 50);
        auto third = fromAddress(address);
        QVERIFY(third->started && second->cancelled);
        // The third stranger surviving shows that the address made room out of its own connections
        // and not at the cost of other sources.
        QVERIFY(!third->cancelled && !strangers[2]->cancelled);

        // None of them changed what the window shows.
        QCOMPARE(m_session->status(), QStringLiteral("Listening securely on 100.101.102.103:48223"));
        QVERIFY(!m_session->hasConnection());
        QCOMPARE(m_disconnects, 0);

        // The approved device becomes the session; the others wait on.
        approved->report(SessionConnection::State::ready);
        // Ready moves the connection from the waiting ones into the session. The rest keep waiting
        // until stopListening below, which has to cancel those too and not just the session.
        QVERIFY(m_session->hasConnection());
        QCOMPARE(m_session->status(), QStringLiteral("Authenticating client…"));
        QVERIFY(!third->cancelled);
        m_session->stopListening(QStringLiteral("Stopped"));
        QCOMPARE(m_session->pendingConnections(), 0);
        QVERIFY(third->cancelled && next->cancelled);
    }

    // A connection that does not finish TLS in time, or fails in it, goes
    // without a word: status, code and callbacks untouched.
    void strangersInTheHandshakeGoWithoutAWord()
    {
        auto timing = shortTiming();
        // Changed before makeSession, as the limit is passed in when the session is built. It lets
        // the silent connection run out while the other one covers the failing handshake.
        timing.handshakeLimit = 100ms;
        makeSession(timing);
        listen();
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        const QString status = m_session->status();
        // The spies are attached after the code is made and the status read, so that a count of 0
        // speaks of the two strangers alone.
        QSignalSpy statusChanges(m_session.get(), &SecureSession::statusChanged);
        QSignalSpy codeChanges(m_session.get(), &SecureSession::pairingInvitationChanged);
        auto silent = offerConnection(false);
        auto failing = offerConnection(false);
        failing->report(SessionConnection::State::failed, TessalError{QStringLiteral("Connection reset by peer")});
        QVERIFY(failing->cancelled);
        QTRY_VERIFY_WITH_TIMEOUT(silent->cancelled, 5000);
        QCOMPARE(m_session->pendingConnections(), 0);
        QCOMPARE(m_session->status(), status);
        QCOMPARE(statusChanges.count(), 0);
        QCOMPARE(codeChanges.count(), 0);
        QCOMPARE(m_disconnects, 0);
    }

    // The same device connecting again while its session lives (a phone
    // that changed networks) takes the session over with its hello.
    void theSameDeviceTakesOverItsSession()
    {
        auto old = establish();
        QStringList statuses;
        // Collects every text, because a takeover sets two in a row within one deliver and a look
        // at status() afterwards would show just the second.
        connect(m_session.get(), &SecureSession::statusChanged, this, [&] { statuses.append(m_session->status()); });
        bool verdict = false;
        auto renewed = offerConnection(true, &verdict);
        QVERIFY(verdict);
        renewed->report(SessionConnection::State::ready);
        // The new connection gets the host's hello while the old one is still the session: both
        // are open until the device has spoken.
        QCOMPARE(renewed->sentFrames.size(), 1);
        QCOMPARE(decodeFrame(renewed->sentFrames.first()), hello());
        // Its certificate alone changes nothing: the old session goes on.
        QVERIFY(m_session->connected());
        QVERIFY(!old->cancelled);
        QVERIFY(statuses.isEmpty());

        // Its hello, with a ping behind it in the same read; a device still
        // holding a code may send its proof first, which is ignored.
        SessionMessage pair = SessionMessage::ofKind(QStringLiteral("pair"));
        pair.proof = QByteArray(32, 'p');
        // Three messages in one read: the proof is ignored, the hello turns the waiting connection
        // into the session, and the ping is then answered by that session. Bytes behind the hello
        // must move along with the connection or the ping would be lost.
        renewed->deliver(frameOf(pair) + frameOf(hello()) + frameOf(SessionMessage::ofKind(QStringLiteral("ping"))));

        QVERIFY(old->cancelled);
        QVERIFY(!renewed->cancelled);
        // One disconnect for the old connection, and two connects: one from establish and one from
        // the takeover. The status texts show that the old session is ended before the new one
        // begins.
        QCOMPARE(m_disconnects, 1);
        QCOMPARE(m_connects, 2);
        QCOMPARE(statuses, (QStringList{QStringLiteral("Connection interrupted") + kReadySuffix,
                                        QStringLiteral("Authenticated · Encrypted connection")}));
        QVERIFY(m_session->connected());
        QCOMPARE(m_session->peerFingerprint(), std::optional<QString>(clientCertificate().fingerprint));
        // The ping that came with the hello is answered, and the read goes on.
        QCOMPARE(decodeFrame(renewed->sentFrames.last()).kind, QStringLiteral("pong"));
        QVERIFY(renewed->pendingReceive);
        // Nothing of the old connection reaches the new session.
        old->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("stop"))));
        QVERIFY(m_session->connected());
        QVERIFY(m_passedOn.isEmpty());
    }

    // The device's hello on its new connection takes its session over,
    // except that its directory hello (the phone opening its device list)
    // never ends its display session: that connection goes without a word.
    void takeoverFollowsThePurpose_data()
    {
        QTest::addColumn<QString>("live");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<bool>("takesOver");
        QTest::newRow("display, then display") << "display" << "display" << true;
        QTest::newRow("display, then directory") << "display" << "directory" << false;
        QTest::newRow("directory, then directory") << "directory" << "directory" << true;
        QTest::newRow("directory, then display") << "directory" << "display" << true;
    }

    void takeoverFollowsThePurpose()
    {
        QFETCH(QString, live);
        QFETCH(QString, purpose);
        QFETCH(bool, takesOver);
        auto old = establish(live);
        const QString status = m_session->status();
        bool verdict = false;
        auto renewed = offerConnection(true, &verdict);
        QVERIFY(verdict);
        renewed->report(SessionConnection::State::ready);
        renewed->deliver(frameOf(hello(purpose)));

        // Exactly one of the two connections survives. For "display, then directory" takesOver is
        // false: the new one is cancelled, the purpose stays display, and there are 0 disconnects
        // and 1 connect.
        QCOMPARE(old->cancelled, takesOver);
        QCOMPARE(renewed->cancelled, !takesOver);
        QCOMPARE(m_session->pendingConnections(), 0);
        QVERIFY(m_session->connected());
        QCOMPARE(m_session->peerPurpose(), takesOver ? purpose : live);
        QCOMPARE(m_disconnects, takesOver ? 1 : 0);
        QCOMPARE(m_connects, takesOver ? 2 : 1);
        if (!takesOver) {
            QCOMPARE(m_session->status(), status);
            // The display session reads on from its own connection.
            old->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("offer"))));
            QCOMPARE(m_passedOn.size(), 1);
        }
    }

    // Only the session's own device may take it over, and only with a hello.
    void othersNeverDisturbALiveSession_data()
    {
        QTest::addColumn<QString>("who");
        QTest::newRow("another approved device") << "other device";
        QTest::newRow("an unknown device") << "unknown";
        QTest::newRow("the same device, no hello") << "no hello";
        QTest::newRow("the same device, silent") << "silent";
    }

    void othersNeverDisturbALiveSession()
    {
        QFETCH(QString, who);
        auto timing = shortTiming();
        timing.proofLimit = 100ms;
        makeSession(timing);
        // Approves the second device before establish adds the first. trustClient keeps earlier
        // entries, so both are approved and a refusal below cannot be put down to missing
        // approval.
        trustClient(DeviceAccess::viewOnly, secondCertificate());
        auto session = establish();
        const QString status = m_session->status();
        const ClientCertificate unknown = makeCertificate();
        // Binds a reference to one of three certificates; the unknown one is a local made
        // beforehand so that it lives as long as the reference.
        const ClientCertificate& certificate = who == u"other device" ? secondCertificate()
                                             : who == u"unknown"      ? unknown
                                                                      : clientCertificate();
        bool verdict = false;
        auto other = offerConnection(true, &verdict, certificate);
        // While a session lives, a different device is turned away in the handshake even if
        // approved. The session's own device is let through, because its hello might be a
        // takeover.
        QCOMPARE(verdict, who == u"no hello" || who == u"silent");
        if (verdict) {
            other->report(SessionConnection::State::ready);
            if (who == u"no hello")
                other->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("ping"))));
            // With a proof limit of 100 ms, the silent connection goes when the limit runs out.
            // The wait also covers the row that sends a ping, so the test does not depend on how
            // soon that one is cut.
            QTRY_VERIFY_WITH_TIMEOUT(other->cancelled, 5000);
        }
        QCOMPARE(m_session->pendingConnections(), verdict ? 0 : 1); // a refused handshake ends in its own time
        QVERIFY(m_session->connected());
        QVERIFY(!session->cancelled);
        QCOMPARE(m_session->status(), status);
        QCOMPARE(m_session->peerFingerprint(), std::optional<QString>(clientCertificate().fingerprint));
        QCOMPARE(m_disconnects, 0);
    }

    void verifyClient()
    {
        trustClient(DeviceAccess::viewOnly);
        listen();
        bool verdict = false;
        auto connection = offerConnection(true, &verdict);
        QVERIFY(verdict);
        QVERIFY(!m_session->hasConnection()); // the session is its once TLS finishes
        // The verdict was given earlier, in verifyClient; ready is the point where it takes effect
        // and the connection becomes the session with its fingerprint and access.
        connection->report(SessionConnection::State::ready);
        QVERIFY(m_session->acceptedThisSession());
        QCOMPARE(m_session->peerFingerprint(), std::optional<QString>(clientCertificate().fingerprint));
        QCOMPARE(m_session->accessForDevice(clientCertificate().fingerprint), std::optional<DeviceAccess>(DeviceAccess::viewOnly));
    }

    // A stranger refused in the handshake never was the session and ends
    // none: the owner reads that an unknown device tried, once however often
    // strangers try, and the last session's end, its reconnect state and
    // generation stay as they were.
    void verifyRefusesUnknownWithoutCode()
    {
        auto session = establish();
        // No bytes and the end flag set: the peer closed its side. This gives the test an ended
        // session whose traces the strangers must leave alone.
        session->deliver({}, true);
        QCOMPARE(m_session->status(), QStringLiteral("Connection closed") + kReadySuffix);
        QVERIFY(m_session->reconnectAllowed());
        const QUuid sessionID = m_session->sessionID();
        QSignalSpy statusChanges(m_session.get(), &SecureSession::statusChanged);
        QSignalSpy reconnectChanges(m_session.get(), &SecureSession::reconnectAllowedChanged);
        // Each round makes a new certificate, so these are three different strangers. The text
        // they cause is the same each time and must be announced once, giving a change count of 1.
        for (int i = 0; i < 3; ++i) {
            bool verdict = true;
            auto connection = offerConnection(true, &verdict, makeCertificate());
            QVERIFY(!verdict);
            connection->report(SessionConnection::State::failed, TessalError{QStringLiteral("certificate refused")});
            QVERIFY(connection->cancelled);
        }
        QCOMPARE(m_session->status(), QStringLiteral("Unknown device. Scan a fresh pairing code on this computer.") + kReadySuffix);
        QCOMPARE(statusChanges.count(), 1);
        QVERIFY(m_session->reconnectAllowed());
        QCOMPARE(reconnectChanges.count(), 0);
        QCOMPARE(m_session->sessionID(), sessionID);
        QCOMPARE(m_disconnects, 1); // the closed session's alone
    }

    void verifyRefusesWhatIsNotCurrent()
    {
        trustClient();
        listen();
        // A copy of the callback, kept so that it can still be called after a second listen has
        // put a new one into the factory's parameters.
        const auto oldVerify = m_factory->lastParameters.verifyClient;
        // Taken without a handshake, so the test can call the callback itself with different
        // chains for the same connection.
        auto connection = offerConnection(false);
        auto stray = std::make_shared<FakeSessionConnection>();
        QVERIFY(!oldVerify(stray.get(), {clientCertificate().der})); // not a connection of this listener
        QVERIFY(!oldVerify(connection.get(), {}));                   // no chain
        QVERIFY(oldVerify(connection.get(), {clientCertificate().der}));

        // A connection attached under the next listener is judged by that listener alone.
        listen();
        // Passes the acceptance spacing, so that the new connection is started and a refusal below
        // can only come from the callback asked.
        QTest::qWait(int(shortTiming().acceptSpacing.count()) + 50);
        auto next = offerConnection(false);
        QVERIFY(next->started);
        // The certificate is approved and the connection is live; the old callback still has to
        // say no because the connection is not one of its listener's.
        QVERIFY(!oldVerify(next.get(), {clientCertificate().der}));
        QVERIFY(m_factory->lastParameters.verifyClient(next.get(), {clientCertificate().der}));
    }

    // MARK: session

    void approvedClientGetsTheHostHelloFirst()
    {
        trustClient();
        listen();
        auto connection = offerConnection();
        connection->report(SessionConnection::State::ready);
        QCOMPARE(m_session->status(), QStringLiteral("Authenticating client…"));
        // Sent on ready alone, before the client has delivered a byte.
        QCOMPARE(connection->sentFrames.size(), 1);
        const SessionMessage first = decodeFrame(connection->sentFrames.first());
        QCOMPARE(first, hello());
        QVERIFY(m_session->sentHello());
        // A minimum of 1 lets a read return as soon as something arrives, so a short message is
        // not held back until 16384 bytes have come in.
        QCOMPARE(connection->receiveMinimum, 1);
        QCOMPARE(connection->receiveMaximum, 16384);

        connection->deliver(frameOf(hello()));
        QVERIFY(m_session->connected());
        QCOMPARE(m_connects, 1);
        QCOMPARE(m_session->status(), QStringLiteral("Authenticated · Encrypted connection"));
        QVERIFY(m_session->peerSupportsControlState());
        // The session must ask for the next read after handling one; without it the connection
        // would stay open but deaf.
        QVERIFY(connection->pendingReceive);
    }

    void connectionStates()
    {
        trustClient();
        listen();
        auto connection = offerConnection();
        connection->report(SessionConnection::State::ready);
        // Waiting is a pause and not an end: the text changes and the connection stays. The
        // failure after it is what ends the session.
        connection->report(SessionConnection::State::waiting, TessalError{QStringLiteral("Network is down")});
        QCOMPARE(m_session->status(), QStringLiteral("Waiting for network: Network is down"));
        QVERIFY(m_session->hasConnection());
        connection->report(SessionConnection::State::failed, TessalError{QStringLiteral("Connection reset by peer")});
        QCOMPARE(m_session->status(), QStringLiteral("Connection failed: Connection reset by peer") + kReadySuffix);
        // The client never sent its hello here, yet the disconnect is reported: the handler
        // follows the end of a session, not just of a fully connected one.
        QCOMPARE(m_disconnects, 1);
    }

    // TLS finished without a certificate that was let through: it goes
    // without a word and never becomes the session.
    void readyWithoutAdmissionGoesWithoutAWord()
    {
        listen();
        const QString status = m_session->status();
        auto connection = offerConnection(false);
        // Reports ready although verifyClient was never asked. Ready alone must not admit a
        // connection; it takes the verdict recorded for it.
        connection->report(SessionConnection::State::ready);
        QVERIFY(connection->cancelled);
        QVERIFY(!m_session->hasConnection());
        QCOMPARE(m_session->status(), status);
        QVERIFY(connection->sentFrames.isEmpty());
    }

    void directorySession()
    {
        auto connection = establish(QStringLiteral("directory"));
        QCOMPARE(m_session->peerPurpose(), QStringLiteral("directory"));
        connection->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("directoryRequest"))));
        QCOMPARE(m_passedOn.size(), 1);
        // Input belongs to a display session. It is refused before the message handler sees it,
        // which is why the list of passed messages stays at 1 below.
        connection->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("input"))));
        QCOMPARE(m_session->status(),
                 QStringLiteral("Invalid session: Display traffic is not allowed in a directory session") + kReadySuffix);
        QVERIFY(m_session->reconnectAllowed());
        QCOMPARE(m_passedOn.size(), 1);
    }

    void pingIsAnsweredAndPongIgnored()
    {
        auto connection = establish();
        // The host hello is already among the sent frames, so the test counts from here. deliver
        // runs without the event loop, so no heartbeat ping can slip in between and spoil the
        // count of one answer.
        const qsizetype before = connection->sentFrames.size();
        connection->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("ping"))) + frameOf(SessionMessage::ofKind(QStringLiteral("pong"))));
        QCOMPARE(connection->sentFrames.size(), before + 1);
        QCOMPARE(decodeFrame(connection->sentFrames.last()).kind, QStringLiteral("pong"));
        QVERIFY(m_session->connected());
    }

    void messageThatEndsTheSessionStopsTheRead()
    {
        auto connection = establish();
        // Replaces the recording handler with one that ends the session from inside the callback,
        // while the session is still working through the bytes of the same read.
        m_session->setOnMessage([this](const SessionMessage& message) {
            m_passedOn.append(message);
            if (message.kind == u"stop")
                m_session->endSession(QStringLiteral("Client ended session"), true);
        });
        // The ready message sits behind the stop in the same bytes. After each handler call the
        // session has to check that it still lives, or it would pass on a message and start a read
        // for a session that is over.
        connection->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("stop"))) + frameOf(SessionMessage::ofKind(QStringLiteral("ready"))));
        QCOMPARE(m_passedOn.size(), 1);
        QVERIFY(!connection->pendingReceive);
        QCOMPARE(m_session->status(), QStringLiteral("Client ended session") + kReadySuffix);
        QCOMPARE(m_disconnects, 1);
    }

    void aHandlerMayReplaceItselfWhileItRuns_data()
    {
        QTest::addColumn<QString>("handler");
        for (const char* handler : {"message", "connected", "disconnected", "authorization"})
            QTest::newRow(handler) << QString::fromLatin1(handler);
    }

    // The first handler replaces itself, then reads what it captured: called
    // other than through a copy, it would read freed memory.
    void aHandlerMayReplaceItselfWhileItRuns()
    {
        QFETCH(QString, handler);
        QStringList calls;
        // The string is owned by the closure alone, so replacing the handler frees it unless a
        // copy of the handler is being run. The pointer is shared and not unique because
        // std::function needs a closure that can be copied.
        install(handler, [this, &calls, handler, name = std::make_shared<QString>(QStringLiteral("first"))] {
            install(handler, [&calls] { calls.append(QStringLiteral("second")); });
            calls.append(*name);
        });

        if (handler == u"authorization") {
            trustClient(DeviceAccess::viewOnly);
            // Two changes in opposite directions, so that each one really alters the access and
            // calls the handler: the first handler once, then its replacement.
            QVERIFY(m_session->setDeviceAccess(clientCertificate().fingerprint, DeviceAccess::viewAndControl).ok());
            QVERIFY(m_session->setDeviceAccess(clientCertificate().fingerprint, DeviceAccess::viewOnly).ok());
        } else if (handler == u"message") {
            auto connection = establish();
            const QByteArray ready = frameOf(SessionMessage::ofKind(QStringLiteral("ready")));
            // Both messages come in one read, so the session must fetch the handler anew for the
            // second message instead of keeping the one it began with.
            connection->deliver(ready + ready);
        } else {
            // Serves the connected and the disconnected row alike: two full rounds of connecting
            // and ending call either handler twice. The wait between them passes the acceptance
            // spacing.
            establish();
            m_session->endSession(QStringLiteral("Connection closed"), true);
            QTest::qWait(int(shortTiming().acceptSpacing.count()) + 50);
            auto again = offerConnection();
            again->report(SessionConnection::State::ready);
            again->deliver(frameOf(hello()));
            m_session->endSession(QStringLiteral("Connection closed"), true);
        }
        QCOMPARE(calls, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    }

    void clientClosingEndsOnce()
    {
        auto connection = establish();
        connection->deliver(QByteArray(), true);
        QCOMPARE(m_session->status(), QStringLiteral("Connection closed") + kReadySuffix);
        QCOMPARE(m_disconnects, 1);
        // A second end finds nothing to end and must not report another disconnect.
        m_session->endSession(QStringLiteral("again"), true);
        QCOMPARE(m_disconnects, 1); // nothing was active any more
    }

    void admissionFailuresEndTheSession_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        // A normal ping apart from its version, so the version is the only thing the session can
        // object to.
        SessionMessage secondVersion = SessionMessage::ofKind(QStringLiteral("ping"));
        secondVersion.version = 2;
        QTest::newRow("version 2") << frameOf(secondVersion) << "Invalid session: Protocol version mismatch";
        QTest::newRow("second hello") << frameOf(hello()) << "Invalid session: Unknown message";
        QTest::newRow("controlState") << frameOf(SessionMessage::ofKind(QStringLiteral("controlState"))) << "Invalid session: Invalid control status sender";
        // Four zero bytes are a complete header that announces an empty message. It has to be
        // refused as such and not waited on for more.
        QTest::newRow("length 0") << QByteArray(4, '\0') << "Invalid session: Invalid session message length";
    }

    void admissionFailuresEndTheSession()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        auto connection = establish();
        connection->deliver(bytes);
        // Each of these errors ends the session and leaves the listener running, hence the suffix.
        // The client may also reconnect, as a broken message does not withdraw its approval.
        QCOMPARE(m_session->status(), reason + kReadySuffix);
        QVERIFY(m_session->reconnectAllowed());
        QVERIFY(connection->cancelled);
    }

    void authenticationTimeLimit()
    {
        auto timing = shortTiming();
        timing.authenticationLimit = 150ms;
        makeSession(timing);
        trustClient();
        listen();
        auto silent = offerConnection();
        silent->report(SessionConnection::State::ready);
        // The device is approved and finished TLS, but sent no hello. The authentication limit
        // covers this stretch, and running out of it ends the session with a text of its own.
        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(), QStringLiteral("Client authentication timed out") + kReadySuffix, 5000);

        // A hello in time cancels the limit.
        QTest::qWait(200);
        auto prompt = offerConnection();
        prompt->report(SessionConnection::State::ready);
        prompt->deliver(frameOf(hello()));
        prompt->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("pong"))));
        // A negative check: twice the limit, by which a limit still running
        // would have ended the session.
        QTest::qWait(300);
        // After its one pong the client is silent. The 300 ms wait stays below the idle limit of
        // 400 ms, but a slow machine can stretch it beyond, so an idle cut is accepted too; what
        // must not appear is the authentication timeout.
        QVERIFY(m_session->connected() || m_session->status().startsWith(QStringLiteral("Connection interrupted")));
        QVERIFY(!m_session->status().startsWith(QStringLiteral("Client authentication timed out")));
    }

    void heartbeatKeepsAnsweringClientsAndCutsSilentOnes()
    {
        auto connection = establish();
        // Answer every ping for a while: the session stays.
        QElapsedTimer clock;
        clock.start();
        qsizetype answered = 0;
        // 500 ms is longer than the idle limit of 400 ms, so the session can only last through the
        // loop because its pings are answered.
        while (clock.elapsed() < 500) {
            QTest::qWait(10);
            // Counts the pings among all frames sent so far. The loop below then sends pongs for
            // those not yet answered, so pings that came in a bunch each get one.
            const qsizetype pings = std::count_if(connection->sentFrames.cbegin(), connection->sentFrames.cend(),
                                                  [](const QByteArray& f) { return decodeFrame(f).kind == u"ping"; });
            for (; answered < pings; ++answered)
                connection->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("pong"))));
        }
        // At one ping every 20 ms about 25 would fit into the loop. Three is enough to show that
        // the heartbeat repeats and leaves room for a slow machine.
        QVERIFY(answered >= 3);
        QVERIFY(m_session->connected());

        // Then fall silent.
        QTRY_COMPARE_WITH_TIMEOUT(m_session->status(), QStringLiteral("Connection interrupted") + kReadySuffix, 5000);
        QVERIFY(m_session->reconnectAllowed());
    }

    void nothingOfAnEndedSessionTouchesTheNext()
    {
        auto timing = shortTiming();
        // Chosen so that the old limit would run out during the new session: 200 ms before the new
        // connection and 200 ms at the end make 400 ms, past the 300 ms.
        timing.authenticationLimit = 300ms;
        makeSession(timing);
        trustClient();
        listen();
        auto old = offerConnection();
        old->report(SessionConnection::State::ready); // host hello pending, read outstanding
        m_session->endSession(QStringLiteral("Connection closed"), true);
        QTest::qWait(200); // past the acceptance spacing, before the old time limit

        auto current = offerConnection();
        current->report(SessionConnection::State::ready);
        current->deliver(frameOf(hello()));
        // The bytes of the new session that are still on their way. The old session's completion
        // below must not be subtracted from this number.
        const qint64 inFlight = m_session->sendBytes();

        // Three late events from the old connection: a failure, a message together with its close,
        // and the completion of the host hello it never finished sending. None may touch the state
        // of the session now running.
        old->report(SessionConnection::State::failed, TessalError{QStringLiteral("late")});
        old->deliver(frameOf(SessionMessage::ofKind(QStringLiteral("stop"))), true);
        old->completeNext(TessalError{QStringLiteral("Operation canceled")});
        QCOMPARE(m_session->sendBytes(), inFlight);
        QVERIFY(m_session->connected());
        QVERIFY(m_passedOn.isEmpty());
        QTest::qWait(200); // the old session's time limit would have run out by now
        QCOMPARE(m_session->status(), QStringLiteral("Authenticated · Encrypted connection"));
    }

    void startListeningEndsTheCurrentSession()
    {
        establish();
        m_session->startListening(kAddress);
        // Starting again while connected ends the session properly, with its disconnect reported,
        // before the status moves on to the new listener.
        QCOMPARE(m_disconnects, 1);
        QVERIFY(!m_session->connected());
        QCOMPARE(m_session->status(), QStringLiteral("Starting secure listener…"));
    }

    // MARK: pairing

    void noCodeWithoutAReadyListenerOrDuringASession()
    {
        // One text for both refusals: no listener is ready at the first attempt, and a session is
        // live at the second.
        const QString startFirst = QStringLiteral("Start sharing and end any current session before pairing a new device.");
        m_session->createPairingInvitation(QStringLiteral("Mac"));
        QCOMPARE(m_session->pairingError(), std::optional<QString>(startFirst));
        QVERIFY(!m_session->pairingInvitation());
        establish();
        m_session->createPairingInvitation(QStringLiteral("Mac"));
        QCOMPARE(m_session->pairingError(), std::optional<QString>(startFirst));
        QVERIFY(!m_session->pairingInvitation());
    }

    void pairingFlow_data()
    {
        // A column can hold DeviceAccess because the type is declared as a metatype at the top of
        // the file.
        QTest::addColumn<DeviceAccess>("access");
        QTest::newRow("view only") << DeviceAccess::viewOnly;
        QTest::newRow("view and control") << DeviceAccess::viewAndControl;
    }

    void pairingFlow()
    {
        QFETCH(DeviceAccess, access);
        listen();
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        QVERIFY(m_session->pairingInvitation());
        QCOMPARE(m_session->pairingInvitation()->address, kAddress);
        QCOMPARE(m_session->pairingError(), std::nullopt);

        const QString listening = m_session->status();
        bool verdict = false;
        // The device is not approved. It passes the handshake just because a code is on show, and
        // still has to prove that it knows the code.
        auto connection = offerConnection(true, &verdict);
        QVERIFY(verdict);
        connection->report(SessionConnection::State::ready);
        QVERIFY(connection->sentFrames.isEmpty()); // the device speaks first
        QVERIFY(connection->pendingReceive);
        // Until its proof it could be anybody: it is not the session, the window shows nothing of it.
        QVERIFY(!m_session->hasConnection());
        QCOMPARE(m_session->status(), listening);

        // The proof turns the waiting connection into the session, though a provisional one: it
        // uses up the code, tells the device to wait and leaves the decision to the owner.
        connection->deliver(frameOf(pairingProofFor(clientCertificate())));
        QVERIFY(m_session->provisionalPairing());
        QCOMPARE(m_session->status(), QStringLiteral("Device scanned your pairing code. Approve on this computer."));
        QCOMPARE(m_session->pendingFingerprint(), std::optional<QString>(clientCertificate().fingerprint));
        QVERIFY(!m_session->pairingInvitation()); // used up
        QCOMPARE(decodeFrame(connection->sentFrames.last()).kind, QStringLiteral("pairPending"));

        // Approval saves the trust first and then sends the host hello that an approved device
        // would have had on ready. From here the exchange is the usual one, and the client's hello
        // completes it.
        m_session->approvePendingDevice(access);
        QCOMPARE(m_session->status(), QStringLiteral("Completing authentication…"));
        QCOMPARE(m_session->accessForDevice(clientCertificate().fingerprint), std::optional<DeviceAccess>(access));
        QVERIFY(m_session->trusted().contains(clientCertificate().fingerprint));
        QCOMPARE(decodeFrame(connection->sentFrames.last()), hello());
        connection->deliver(frameOf(hello()));
        QVERIFY(m_session->connected());

        // Next time the device passes the handshake on its own.
        m_session->endSession(QStringLiteral("Connection closed"), true);
        // Passes the acceptance spacing. No code is on show now, so a positive verdict below can
        // only come from the saved approval.
        QTest::qWait(200);
        verdict = false;
        auto again = offerConnection(true, &verdict);
        QVERIFY(verdict);
        again->report(SessionConnection::State::ready);
        QVERIFY(m_session->acceptedThisSession());
        QVERIFY(!m_session->provisionalPairing());
    }

    // Whatever a device let through on the code sends in place of a valid
    // proof, it goes without a word: it may be any stranger on the tailnet,
    // and the code on show stays for the device that scanned it.
    void noProofNoWord_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("wrong proof") << "wrong proof";
        QTest::newRow("31-byte proof") << "short proof";
        QTest::newRow("hello instead of proof") << "hello";
        QTest::newRow("silent") << "silent";
        QTest::newRow("closes") << "closes";
    }

    void noProofNoWord()
    {
        QFETCH(QString, scenario);
        auto timing = shortTiming();
        timing.proofLimit = 100ms;
        makeSession(timing);
        listen();
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        // Kept to compare the whole invitation later: the code must still be the same one, not a
        // fresh one in its place.
        const PairingInvitation code = m_session->pairingInvitation().value();
        const QString status = m_session->status();
        QSignalSpy statusChanges(m_session.get(), &SecureSession::statusChanged);
        auto connection = offerConnection();
        connection->report(SessionConnection::State::ready);
        SessionMessage pair = pairingProofFor(clientCertificate());
        if (scenario == u"wrong proof") {
            // The fingerprints are right and the length is that of a real proof; just the secret
            // is wrong, as if the device had guessed it.
            pair.proof = pairingProof(QByteArray(32, 'x'), fingerprint(m_session->identity()->certificate()),
                                      clientCertificate().fingerprint);
            connection->deliver(frameOf(pair));
        } else if (scenario == u"short proof") {
            // Takes one byte off a proof that is otherwise valid, so that the length alone makes
            // it wrong.
            pair.proof->chop(1);
            connection->deliver(frameOf(pair));
        } else if (scenario == u"hello") {
            connection->deliver(frameOf(hello()));
        } else if (scenario == u"closes") {
            connection->deliver(QByteArray(), true);
        }
        // Covers the silent row as well, where nothing but the proof limit of 100 ms ends the
        // connection.
        QTRY_VERIFY_WITH_TIMEOUT(connection->cancelled, 5000);
        QCOMPARE(statusChanges.count(), 0);
        QCOMPARE(m_session->status(), status);
        QCOMPARE(m_session->pairingInvitation(), std::optional<PairingInvitation>(code));
        QCOMPARE(m_session->pendingFingerprint(), std::nullopt);
        QVERIFY(m_session->reconnectAllowed());
        QCOMPARE(m_disconnects, 0);

        // The code still admits the device that scanned it.
        auto device = offerConnection(true, nullptr, secondCertificate());
        device->report(SessionConnection::State::ready);
        device->deliver(frameOf(pairingProofFor(secondCertificate())));
        QCOMPARE(m_session->pendingFingerprint(), std::optional<QString>(secondCertificate().fingerprint));
    }

    void pairingFailures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("reconnectAllowed");
        QTest::newRow("second message") << "second message" << "Invalid session: Invalid or expired pairing proof" << false;
        QTest::newRow("rejected") << "reject" << "Pairing rejected" << true;
        QTest::newRow("cancelled") << "cancel" << "Pairing cancelled" << false;
        QTest::newRow("new code while waiting") << "new code" << "Pairing cancelled" << false;
        QTest::newRow("approval cannot be saved") << "save fails" << "Keychain update failed (5)." << true;
    }

    void pairingFailures()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, reason);
        QFETCH(bool, reconnectAllowed);
        listen();
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        auto connection = offerConnection();
        connection->report(SessionConnection::State::ready);
        const QByteArray secret = m_session->pairingInvitation()->secret;
        // Built before delivery, like the copy of the secret above it, because the code is gone
        // once the proof has been accepted.
        const SessionMessage pair = pairingProofFor(clientCertificate());
        {
            connection->deliver(frameOf(pair));
            QVERIFY(m_session->pendingFingerprint());
            if (scenario == u"second message") {
                // The same proof again, while the owner has not decided. A device waiting for
                // approval has nothing more to say, so a further message ends the pairing and bars
                // reconnecting.
                connection->deliver(frameOf(pair));
            } else if (scenario == u"reject") {
                m_session->endSession(QStringLiteral("Pairing rejected"), true);
            } else if (scenario == u"cancel") {
                m_session->cancelPairing();
            } else if (scenario == u"new code") {
                // A device waiting for approval does not block a new code, unlike a connected
                // session: the pending one is dropped and a code with another secret appears.
                m_session->createPairingInvitation(QStringLiteral("Studio"));
                QVERIFY(m_session->pairingInvitation()); // the new code is on show
                QVERIFY(m_session->pairingInvitation()->secret != secret);
            } else if (scenario == u"save fails") {
                // Both ways of writing are made to fail, so the save fails whether it updates an
                // entry or adds one. The device must then not count as trusted in memory either.
                m_backend->updateFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 5};
                m_backend->addFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 5};
                m_session->approvePendingDevice(DeviceAccess::viewAndControl);
            }
        }
        QCOMPARE(m_session->status(), reason + kReadySuffix);
        QCOMPARE(m_session->reconnectAllowed(), reconnectAllowed);
        QVERIFY(connection->cancelled);
        QVERIFY(!m_session->trusted().contains(clientCertificate().fingerprint));
        QCOMPARE(m_session->pendingFingerprint(), std::nullopt);
        // In the "new code" row a code is rightly on show, the one made after the cancelled
        // pairing.
        if (scenario != u"new code")
            QVERIFY(!m_session->pairingInvitation());
    }

    void codeExpires()
    {
        auto timing = shortTiming();
        // The lifetime goes on counting after the proof has used up the code, so a device left
        // waiting for approval is cut when it runs out.
        timing.pairingLifetime = 300ms;
        makeSession(timing);
        listen();
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        auto connection = offerConnection();
        connection->report(SessionConnection::State::ready);
        connection->deliver(frameOf(pairingProofFor(clientCertificate())));
        QVERIFY(m_session->pendingFingerprint());

        QTRY_COMPARE_WITH_TIMEOUT(m_session->pairingError(),
                                  std::optional<QString>(QStringLiteral("Pairing code expired. Refresh to try again.")), 5000);
        QCOMPARE(m_session->status(), QStringLiteral("Pairing cancelled") + kReadySuffix);
        QVERIFY(!m_session->reconnectAllowed());
        m_session->approvePendingDevice(DeviceAccess::viewOnly); // too late: nothing happens
        QVERIFY(m_session->trusted().isEmpty());
    }

    void usedUpCodeAdmitsNobodyElse()
    {
        listen();
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        auto first = offerConnection();
        first->report(SessionConnection::State::ready);
        first->deliver(frameOf(pairingProofFor(clientCertificate())));
        bool verdict = true;
        // Offered while the first device waits for approval. The code was used up by that device's
        // proof, so the second one gets no verdict in its favour and the first is not disturbed.
        offerConnection(true, &verdict, secondCertificate());
        QVERIFY(!verdict);
        QVERIFY(!first->cancelled);
        QVERIFY(m_session->pendingFingerprint());
        m_session->endSession(QStringLiteral("Pairing rejected"), true);
        verdict = true;
        // Tried again after the rejection: ending the pairing does not bring the used code back.
        offerConnection(true, &verdict, secondCertificate());
        QVERIFY(!verdict);
        QCOMPARE(m_session->status(), QStringLiteral("Unknown device. Scan a fresh pairing code on this computer.") + kReadySuffix);
    }

    void anySessionEndWithdrawsTheCode()
    {
        trustClient();
        listen();
        m_session->createPairingInvitation(QStringLiteral("Studio"));
        QVERIFY(m_session->pairingInvitation());
        auto connection = offerConnection(); // an unrelated approved device
        connection->report(SessionConnection::State::ready);
        // The session that ends has nothing to do with the code, but the code goes with it all the
        // same. No pairing error is set, since the code neither expired nor failed.
        m_session->endSession(QStringLiteral("Connection closed"), true);
        QVERIFY(!m_session->pairingInvitation());
        QCOMPARE(m_session->pairingError(), std::nullopt);
    }

    // MARK: trust

    void revokingTheConnectedDeviceStopsSharing()
    {
        int authorizationChanges = 0;
        // Installed before establish, so the count of 1 at the end also shows that loading the
        // approvals does not call the handler; the revocation does.
        m_session->setOnAuthorizationChanged([&] { ++authorizationChanges; });
        establish();
        m_session->revokeDevice(clientCertificate().fingerprint);
        QCOMPARE(m_session->status(), QStringLiteral("Device revoked"));
        QVERIFY(!m_session->listening());
        QVERIFY(!m_session->trusted().contains(clientCertificate().fingerprint));
        QCOMPARE(authorizationChanges, 1);
    }

    void failedRevocationStopsSharingAndKeepsTheDevice()
    {
        trustClient();
        listen();
        // Failing the update is enough here, because trustClient has already created the entry
        // that the revocation would change. The device stays trusted, as memory has to agree with
        // what is stored.
        m_backend->updateFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 5};
        m_session->revokeDevice(clientCertificate().fingerprint);
        QCOMPARE(m_session->status(), QStringLiteral("Revocation could not be saved: Keychain update failed (5)."));
        QVERIFY(m_session->trusted().contains(clientCertificate().fingerprint));
    }

    // MARK: properties for the window

    void identityFingerprintIsAnnouncedOnce()
    {
        QSignalSpy changes(m_session.get(), &SecureSession::identityChanged);
        // The identity is not there until trust is loaded, so the property starts out empty. A
        // second load finds the same identity and must not signal again.
        QCOMPARE(m_session->property("identityFingerprint").toString(), QString());
        QVERIFY(m_session->loadTrust().ok());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(m_session->property("identityFingerprint").toString(), fingerprint(m_session->identity()->certificate()));
        QVERIFY(m_session->loadTrust().ok());
        QCOMPARE(changes.count(), 1);
    }

    void deviceAccessIsNamedAndNotifiesOnlyOnChange()
    {
        const QString device = clientCertificate().fingerprint;
        trustClient(DeviceAccess::viewOnly);
        // The window reads the access as a map from fingerprint to a name, so the names are part
        // of what it depends on and are checked as text.
        QCOMPARE(m_session->property("deviceAccess").toMap(), (QVariantMap{{device, QStringLiteral("viewOnly")}}));
        QSignalSpy changes(m_session.get(), &SecureSession::deviceAccessChanged);
        QVERIFY(m_session->setDeviceAccess(device, DeviceAccess::viewAndControl).ok());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(m_session->property("deviceAccess").toMap(), (QVariantMap{{device, QStringLiteral("viewAndControl")}}));
        // Setting the access the device already has succeeds, but leaves the signal count at 1.
        QVERIFY(m_session->setDeviceAccess(device, DeviceAccess::viewAndControl).ok());
        QCOMPARE(changes.count(), 1);
    }

    void pairingCodePropertiesFollowTheCodeOnShow()
    {
        listen();
        QSignalSpy changes(m_session.get(), &SecureSession::pairingInvitationChanged);
        m_session->cancelPairing(); // nothing on show: no change
        QCOMPARE(changes.count(), 0);
        QCOMPARE(m_session->property("pairingPayload").toString(), QString());
        QVERIFY(!m_session->property("pairingExpiresAt").toDateTime().isValid());

        m_session->createPairingInvitation(QStringLiteral("Studio"));
        QCOMPARE(changes.count(), 1);
        const PairingInvitation shown = m_session->pairingInvitation().value();
        // The payload is the invitation's JSON, the same text the window is given to show. Payload
        // and expiry come from one invitation and must appear and vanish together.
        QCOMPARE(m_session->property("pairingPayload").toString(), QString::fromUtf8(invitationJSON(shown).value()));
        QCOMPARE(m_session->property("pairingExpiresAt").toDateTime(), shown.expiresAt.toDateTime());

        m_session->cancelPairing();
        QCOMPARE(changes.count(), 2);
        QCOMPARE(m_session->property("pairingPayload").toString(), QString());
        QVERIFY(!m_session->property("pairingExpiresAt").toDateTime().isValid());
        // A second cancel finds no code. The count stays at 2: one change for the code appearing
        // and one for it going.
        m_session->cancelPairing();
        QCOMPARE(changes.count(), 2);
    }

    void accessChangesNotify()
    {
        int authorizationChanges = 0;
        m_session->setOnAuthorizationChanged([&] { ++authorizationChanges; });
        trustClient(DeviceAccess::viewOnly);
        // A further load without a change; the handler count of 1 checked below shows that it did
        // not notify.
        QVERIFY(m_session->loadTrust().ok());
        QSignalSpy accessChanges(m_session.get(), &SecureSession::deviceAccessChanged);
        QSignalSpy trustedChanges(m_session.get(), &SecureSession::trustedChanged);
        QVERIFY(m_session->setDeviceAccess(clientCertificate().fingerprint, DeviceAccess::viewAndControl).ok());
        QCOMPARE(authorizationChanges, 1);
        // The same devices with another access: only the access map changed.
        QCOMPARE(accessChanges.count(), 1);
        QCOMPARE(trustedChanges.count(), 0);
        // Names a device that was never approved. The call must fail with its message and leave
        // the handler and signal counts as they were, since access can only be changed, not
        // granted, this way.
        QCOMPARE(m_session->setDeviceAccess(QString(64, u'E'), DeviceAccess::viewOnly).error().message,
                 QStringLiteral("Approve this device before granting control."));
        QCOMPARE(authorizationChanges, 1);
        QCOMPARE(accessChanges.count(), 1);
    }
};

// Runs the tests with an event loop, which the timers and waits need, but without a display. The
// include after it brings in the meta-object code for a Q_OBJECT class defined in a source file
// and has to follow the class.
QTEST_GUILESS_MAIN(SecureSessionTest)
#include "tst_SecureSession.moc"
