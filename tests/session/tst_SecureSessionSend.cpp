/*
 * Drives the sending side of a session against a fake listener and fake connection, checking which
 * messages are written, how bytes in flight are counted and what ends the session. init() puts one
 * approved certificate on record and brings the listener to ready. attach() then plays the client
 * up to a chosen Stage and hands back the connection with nothing pending. From there a test calls
 * send(), looks at sentFrames, and decides itself when a write finishes by calling completeNext().
 * That control over completion makes the in-flight count exact and lets a write finish after its
 * session has ended.
 */
#include "session/SecureSession.h"

#include "../support/FakeSessionConnection.h"
#include "../support/FakeSessionListener.h"
#include "identity/Fingerprint.h"

#include <QSignalSpy>
#include <QTest>

namespace {

const QString kAddress = QStringLiteral("127.0.0.1");
const QString kLimit = QStringLiteral("Session send limit exceeded");
// While the listener is still ready, the status after a session ends is the reason followed by
// this suffix, so the tests compare against reason + kReadySuffix.
const QString kReadySuffix = QStringLiteral(" · Listener ready");

// A message whose JSON is exactly `bytes` long.
SessionMessage messageOfJsonSize(qint64 bytes)
{
    // The text is set to an empty string before measuring, so that the field's name and quotes are
    // part of the overhead. Each 'a' then adds exactly one byte, as it is one byte in UTF-8 and
    // needs no escaping. `bytes` must be at least the overhead, because the padding cannot be
    // negative.
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("offer"));
    message.text = QString();
    const qint64 overhead = message.encode().value().size();
    message.text = QString(bytes - overhead, u'a');
    return message;
}

qint64 jsonSize(const SessionMessage& message)
{
    return message.encode().value().size();
}

// Client certificates, made once: one approved in every test, one never.
const QByteArray& approvedCertificate()
{
    // A static local keeps the certificate the same for the whole run. init() stores its
    // fingerprint and attach() presents it later, so a fresh one per call would never match the
    // record.
    static const QByteArray der = DeviceIdentity::generate().value().certificate;
    return der;
}

const QByteArray& unknownCertificate()
{
    // Generated separately from the approved one, so its fingerprint is not in the stored trust
    // and the device has to pair.
    static const QByteArray der = DeviceIdentity::generate().value().certificate;
    return der;
}

QByteArray frameOf(const SessionMessage& message)
{
    return SessionFramer::frame(message.encode().value());
}

// How far a connection got through the handshake.
enum class Stage {
    // A new device whose pairing proof was accepted, waiting for the user.
    proofAccepted,
    // An approved device through the TLS handshake, its host hello sent, before its own.
    approved,
    // Both hellos exchanged.
    connected,
};

} // namespace

// Lets Stage be a column type in the data tables. The macro has to stand at global scope, hence
// after the unnamed namespace.
Q_DECLARE_METATYPE(Stage)

class SecureSessionSendTest : public QObject {
    Q_OBJECT

private:
    // Shared with the session, so the test can still reach the listener the session created,
    // through latest(), and the parameters it was given, through lastParameters.
    std::shared_ptr<FakeListenerFactory> m_factory;
    // Held by pointer so that a test can destroy the session while a send is still pending.
    std::unique_ptr<SecureSession> m_session;

    // A new connection through the listener, taken to `stage`. What the
    // session sent on the way is completed and forgotten, so each test sees
    // only its own frames.
    std::shared_ptr<FakeSessionConnection> attach(Stage stage)
    {
        const bool pairing = stage == Stage::proofAccepted;
        if (pairing)
            m_session->createPairingInvitation(QStringLiteral("Studio"));
        // Copied before the proof is delivered, so the proof below does not depend on the
        // invitation still being there. The approved path makes no invitation and never uses the
        // secret.
        const QByteArray secret = pairing ? m_session->pairingInvitation()->secret : QByteArray();
        auto connection = std::make_shared<FakeSessionConnection>();
        m_factory->latest()->connectionHandler(connection);
        const QByteArray& certificate = pairing ? unknownCertificate() : approvedCertificate();
        // The certificate is checked before the connection reports ready, in the order of a TLS
        // handshake. A refusal is returned as null because QVERIFY only works in functions that
        // return void.
        if (!m_factory->lastParameters.verifyClient(connection.get(), {certificate}))
            return nullptr;
        connection->report(SessionConnection::State::ready);
        if (stage == Stage::proofAccepted) {
            SessionMessage pair = SessionMessage::ofKind(QStringLiteral("pair"));
            // The proof covers the invitation's secret and both fingerprints, the host's first and
            // the client's second. Swapping the two would give a different proof.
            pair.proof = pairingProof(secret, fingerprint(m_session->identity()->certificate()), fingerprint(certificate));
            connection->deliver(frameOf(pair));
        } else if (stage == Stage::connected) {
            SessionMessage hello = SessionMessage::ofKind(QStringLiteral("hello"));
            hello.text = QStringLiteral("display");
            connection->deliver(frameOf(hello));
        }
        // Completing the handshake's own frames brings sendBytes back to 0, which the exact byte
        // counts in the tests rely on. Clearing sentFrames alone would only drop the record of
        // them.
        while (!connection->pending.isEmpty())
            connection->completeNext();
        connection->sentFrames.clear();
        return connection;
    }

private Q_SLOTS:
    // Listening and ready, with the approved certificate on record.
    void init()
    {
        m_factory = std::make_shared<FakeListenerFactory>();
        // The approval is written through a separate DeviceTrust into the same store before the
        // session is built on it, so the record is already there when the session first needs it.
        const SecureStore store = SecureStore::inMemory(QString(SecureStore::kHostService));
        DeviceTrust writer(store);
        QVERIFY(writer.loadTrust().ok());
        QVERIFY(writer.saveTrust({{fingerprint(approvedCertificate()), DeviceAccess::viewAndControl}}).ok());
        m_session = std::make_unique<SecureSession>(store, m_factory);
        m_session->startListening(kAddress);
        // The fake listener does not become ready by itself. Without this report listenerReady()
        // would stay false, and the statuses ending in kReadySuffix would not be reached.
        m_factory->latest()->report(SessionListener::State::ready);
        QVERIFY(m_session->listenerReady());
    }

    // Harmless after a test that has already destroyed the session, as resetting an empty pointer
    // does nothing.
    void cleanup() { m_session.reset(); }

    // With no peer a hello is dropped silently: the hello flag, the byte count and the status all
    // stay as they were.
    void withoutConnectionNothingHappens()
    {
        QSignalSpy status(m_session.get(), &SecureSession::statusChanged);
        m_session->send(SessionMessage::ofKind(QStringLiteral("hello")));
        QVERIFY(!m_session->sentHello());
        QCOMPARE(m_session->sendBytes(), 0);
        QCOMPARE(status.count(), 0);
    }

    void onlyTheHandshakeReachesADeviceBeforeItConnects_data()
    {
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("sent");
        // The three flags say whether a hello, a pairPending or any other kind should be written
        // at that stage. With 3 stages and 8 kinds the table has 24 rows, named like "connected:
        // ping".
        const struct {
            const char* name;
            Stage stage;
            bool hello;
            bool pairPending;
            bool other;
        } stages[]{
            {"proof accepted", Stage::proofAccepted, false, true, false},
            {"approved, no hello yet", Stage::approved, true, false, false},
            {"connected", Stage::connected, true, true, true},
        };
        for (const auto& row : stages) {
            const std::pair<const char*, bool> kinds[]{
                {"hello", row.hello},       {"pairPending", row.pairPending}, {"ping", row.other},
                {"offer", row.other},       {"ice", row.other},               {"controlState", row.other},
                {"directory", row.other},   {"geometry", row.other},
            };
            for (const auto& [kind, sent] : kinds)
                QTest::addRow("%s: %s", row.name, kind) << row.stage << QString::fromLatin1(kind) << sent;
        }
    }

    // A dropped message leaves no trace: nothing written, no bytes counted,
    // the session goes on.
    void onlyTheHandshakeReachesADeviceBeforeItConnects()
    {
        QFETCH(Stage, stage);
        QFETCH(QString, kind);
        QFETCH(bool, sent);
        auto connection = attach(stage);
        QVERIFY(connection);
        // Read before sending, because at the later stages the host's hello has already gone out
        // during attach(). A dropped message must keep the flag as it was, not clear it.
        const bool helloBefore = m_session->sentHello();
        const QUuid sessionID = m_session->sessionID();
        const QString status = m_session->status();
        const SessionMessage message = SessionMessage::ofKind(kind);

        m_session->send(message);
        // Comparing the whole list also shows that nothing besides the expected frame was written.
        QCOMPARE(connection->sentFrames, sent ? QList<QByteArray>{frameOf(message)} : QList<QByteArray>{});
        // The 4 is the length header in front of the JSON. It counts as bytes in flight too.
        QCOMPARE(m_session->sendBytes(), sent ? jsonSize(message) + 4 : 0);
        QCOMPARE(m_session->sentHello(), helloBefore || (sent && kind == u"hello"));
        QVERIFY(m_session->hasConnection());
        QCOMPARE(m_session->sessionID(), sessionID);
        QCOMPARE(m_session->status(), status);
        QVERIFY(!connection->cancelled);
    }

    // Each completion takes off its own frame, header included. For two equal pings of F bytes the
    // count goes 2F, F, 0, and a successful completion leaves the session running.
    void framesAndCountsBytesInFlight()
    {
        auto connection = attach(Stage::connected);
        const SessionMessage ping = SessionMessage::ofKind(QStringLiteral("ping"));
        const qint64 frameBytes = jsonSize(ping) + 4;

        m_session->send(ping);
        m_session->send(ping);
        QCOMPARE(connection->sentFrames.size(), 2);
        QCOMPARE(connection->sentFrames[0], SessionFramer::frame(ping.encode().value()));
        QCOMPARE(m_session->sendBytes(), 2 * frameBytes);

        connection->completeNext();
        QCOMPARE(m_session->sendBytes(), frameBytes);
        connection->completeNext();
        QCOMPARE(m_session->sendBytes(), 0);
        QVERIFY(m_session->hasConnection());
    }

    // Approving the waiting device sends the hello without any call to send() here. The second,
    // explicit hello finds the flag already set, so the signal still counts only one change.
    void helloSetsSentHello()
    {
        attach(Stage::proofAccepted);
        QVERIFY(!m_session->sentHello());
        QSignalSpy changes(m_session.get(), &SecureSession::sentHelloChanged);
        m_session->approvePendingDevice(DeviceAccess::viewOnly);
        QVERIFY(m_session->sentHello());
        m_session->send(SessionMessage::ofKind(QStringLiteral("hello")));
        QCOMPARE(changes.count(), 1);
    }

    // `extra` is added to the room that is left, so the two rows lie on either side of the limit:
    // 524287 still passes and 524288 does not.
    void bytesInFlightLimit_data()
    {
        QTest::addColumn<qint64>("extra");
        QTest::addColumn<bool>("sent");
        QTest::newRow("exactly at 524287") << qint64(0) << true;
        QTest::newRow("one byte more") << qint64(1) << false;
    }

    // sendBytes at 524287 - N, then a message of N bytes (or N + 1).
    void bytesInFlightLimit()
    {
        QFETCH(qint64, extra);
        QFETCH(bool, sent);
        auto connection = attach(Stage::connected);

        // Fill the pipe with frames that are never completed: 4 frames of
        // 100000 JSON bytes plus the headers leave 124271 bytes of room.
        for (int i = 0; i < 4; ++i)
            m_session->send(messageOfJsonSize(100000));
        // 4 * (100000 + 4) = 400016, and 524287 - 400016 = 124271. The last message thus stays
        // below the separate limit of 131072 bytes per message, and only the limit on bytes in
        // flight can refuse it.
        QCOMPARE(m_session->sendBytes(), 400016);
        const qint64 room = SecureSession::kMaximumBytesInFlight - m_session->sendBytes();
        QCOMPARE(room, 124271);

        m_session->send(messageOfJsonSize(room + extra));
        QCOMPARE(m_session->hasConnection(), sent);
        if (sent) {
            QCOMPARE(connection->sentFrames.size(), 5);
            // The limit is compared with the JSON size without its header, while the count
            // afterwards includes it. The accepted message therefore leaves sendBytes at 400016 +
            // 124271 + 4 = 524291, which is 4 above the limit.
            QCOMPARE(m_session->sendBytes(), 400016 + room + 4);
        } else {
            // The message over the limit is not written at all. The session ends instead, which
            // cancels the connection and sets the count to 0 although four frames were never
            // completed.
            QCOMPARE(connection->sentFrames.size(), 4);
            QVERIFY(connection->cancelled);
            QCOMPARE(m_session->status(), kLimit + kReadySuffix);
            QVERIFY(m_session->reconnectAllowed());
            QCOMPARE(m_session->sendBytes(), 0);
        }
    }

    // The limit applies to the JSON alone, so the largest frame on the wire is 131072 + 4 = 131076
    // bytes. Nothing else is in flight here, which keeps the other limit out of play.
    void messageSizeLimit_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("sent");
        QTest::newRow("131072 bytes") << qint64(131072) << true;
        QTest::newRow("131073 bytes") << qint64(131073) << false;
    }

    void messageSizeLimit()
    {
        QFETCH(qint64, bytes);
        QFETCH(bool, sent);
        auto connection = attach(Stage::connected);
        m_session->send(messageOfJsonSize(bytes));
        QCOMPARE(m_session->hasConnection(), sent);
        if (sent) {
            QCOMPARE(connection->sentFrames.first().size(), bytes + 4);
            QCOMPARE(m_session->sendBytes(), bytes + 4);
        } else {
            QVERIFY(connection->sentFrames.isEmpty());
            // Both size limits end the session with the same text, so the status does not tell
            // which one was hit.
            QCOMPARE(m_session->status(), kLimit + kReadySuffix);
        }
    }

    void encodingFailureEndsTheSession()
    {
        auto connection = attach(Stage::connected);
        SessionMessage input = SessionMessage::ofKind(QStringLiteral("input"));
        // JSON has no way to write NaN, so encoding this message fails before there is anything to
        // frame.
        input.x = qQNaN();
        m_session->send(input);
        QVERIFY(!m_session->hasConnection());
        QVERIFY(connection->sentFrames.isEmpty());
        // The expected text is taken from the encoder by encoding the same message again, so the
        // test follows any change in its wording.
        QCOMPARE(m_session->status(), input.encode().error().message + kReadySuffix);
        QVERIFY(m_session->reconnectAllowed());
    }

    void sendErrorEndsTheSession()
    {
        attach(Stage::connected);
        // The session under test is the second one on this listener, so the checks below also
        // cover a session that follows an earlier end.
        m_session->endSession(QStringLiteral("earlier end"), false);
        auto connection = attach(Stage::connected);
        m_session->send(SessionMessage::ofKind(QStringLiteral("ping")));
        // Has to be read while the session is alive, since ending it replaces the ID.
        const QUuid before = m_session->sessionID();
        connection->completeNext(TessalError{QStringLiteral("Connection reset by peer")});
        QVERIFY(!m_session->hasConnection());
        QVERIFY(m_session->sessionID() != before);
        QCOMPARE(m_session->status(), QStringLiteral("Connection reset by peer") + kReadySuffix);
        QVERIFY(m_session->reconnectAllowed());
        QCOMPARE(m_session->sendBytes(), 0);
    }

    // A completion of an ended session must not lower the next session's count.
    void lateCompletionLeavesTheNextSessionAlone()
    {
        auto first = attach(Stage::approved);
        // Left pending on purpose. attach() has completed everything earlier, so this hello is the
        // write whose completion arrives late.
        m_session->send(SessionMessage::ofKind(QStringLiteral("hello")));
        m_session->endSession(QStringLiteral("Connection closed"), true);
        QVERIFY(first->cancelled);
        QVERIFY(!m_session->sentHello());
        QCOMPARE(m_session->sendBytes(), 0);

        auto second = attach(Stage::connected);
        m_session->send(SessionMessage::ofKind(QStringLiteral("ping")));
        const qint64 inFlight = m_session->sendBytes();
        QVERIFY(inFlight > 0);

        // The late completion also carries an error. If it were taken for the second session's, it
        // would lower that count or end that session with "Operation canceled".
        first->completeNext(TessalError{QStringLiteral("Operation canceled")});
        QCOMPARE(m_session->sendBytes(), inFlight);
        QVERIFY(m_session->hasConnection());
        QCOMPARE(m_session->status(), QStringLiteral("Authenticated · Encrypted connection"));
    }

    // Destroying the session cancels the connection, yet the fake still holds the completion.
    // Running it afterwards must not reach back into the freed session.
    void completionAfterTheSessionIsGone()
    {
        auto connection = attach(Stage::connected);
        m_session->send(SessionMessage::ofKind(QStringLiteral("ping")));
        m_session.reset();
        QVERIFY(connection->cancelled);
        // Touching the destroyed session here would stop the sanitizer build.
        connection->completeNext();
    }

    // One signal comes when the frame is counted and one when its completion brings the count back
    // to 0. The spy is made after attach(), so the handshake's own changes are not included.
    void sendBytesNotifiesOnChange()
    {
        auto connection = attach(Stage::connected);
        QSignalSpy changes(m_session.get(), &SecureSession::sendBytesChanged);
        m_session->send(SessionMessage::ofKind(QStringLiteral("ping")));
        connection->completeNext();
        QCOMPARE(changes.count(), 2);
        m_session->endSession(QStringLiteral("done"), true); // already 0: no notification
        QCOMPARE(changes.count(), 2);
    }
};

// Runs the tests with a core application and no GUI. The .moc file has to be included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(SecureSessionSendTest)
#include "tst_SecureSessionSend.moc"
