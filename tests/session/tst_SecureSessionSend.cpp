#include "session/SecureSession.h"

#include "../support/FakeSessionConnection.h"

#include <QSignalSpy>
#include <QTest>

namespace {

const QString kLimit = QStringLiteral("Session send limit exceeded");

// A message whose JSON is exactly `bytes` long.
SessionMessage messageOfJsonSize(qint64 bytes)
{
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("offer"));
    message.text = QString();
    const qint64 overhead = message.encode().value().size();
    message.text = QString(bytes - overhead, u'a');
    return message;
}

// A session that never listens: the tests attach connections directly.
class TestSession : public SecureSession {
public:
    TestSession() : SecureSession(SecureStore::inMemory(QString(SecureStore::kHostService)), nullptr) {}
};

qint64 jsonSize(const SessionMessage& message)
{
    return message.encode().value().size();
}

} // namespace

class SecureSessionSendTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void withoutConnectionNothingHappens()
    {
        TestSession session;
        QSignalSpy status(&session, &SecureSession::statusChanged);
        session.send(SessionMessage::ofKind(QStringLiteral("hello")));
        QVERIFY(!session.sentHello());
        QCOMPARE(session.sendBytes(), 0);
        QCOMPARE(status.count(), 0);
    }

    void framesAndCountsBytesInFlight()
    {
        TestSession session;
        auto connection = std::make_shared<FakeSessionConnection>();
        session.attachConnection(connection);
        const SessionMessage ping = SessionMessage::ofKind(QStringLiteral("ping"));
        const qint64 frameBytes = jsonSize(ping) + 4;

        session.send(ping);
        session.send(ping);
        QCOMPARE(connection->sentFrames.size(), 2);
        QCOMPARE(connection->sentFrames[0], SessionFramer::frame(ping.encode().value()));
        QCOMPARE(session.sendBytes(), 2 * frameBytes);

        connection->completeNext();
        QCOMPARE(session.sendBytes(), frameBytes);
        connection->completeNext();
        QCOMPARE(session.sendBytes(), 0);
        QVERIFY(session.hasConnection());
    }

    void helloSetsSentHello()
    {
        TestSession session;
        session.attachConnection(std::make_shared<FakeSessionConnection>());
        QSignalSpy changes(&session, &SecureSession::sentHelloChanged);
        session.send(SessionMessage::ofKind(QStringLiteral("ping")));
        QVERIFY(!session.sentHello());
        session.send(SessionMessage::ofKind(QStringLiteral("hello")));
        QVERIFY(session.sentHello());
        session.send(SessionMessage::ofKind(QStringLiteral("hello")));
        QCOMPARE(changes.count(), 1);
    }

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
        TestSession session;
        auto connection = std::make_shared<FakeSessionConnection>();
        session.attachConnection(connection);

        // Fill the pipe with frames that are never completed: 4 frames of
        // 100000 JSON bytes plus the headers leave 124271 bytes of room.
        for (int i = 0; i < 4; ++i)
            session.send(messageOfJsonSize(100000));
        QCOMPARE(session.sendBytes(), 400016);
        const qint64 room = SecureSession::kMaximumBytesInFlight - session.sendBytes();
        QCOMPARE(room, 124271);

        session.send(messageOfJsonSize(room + extra));
        QCOMPARE(session.hasConnection(), sent);
        if (sent) {
            QCOMPARE(connection->sentFrames.size(), 5);
            QCOMPARE(session.sendBytes(), 400016 + room + 4);
        } else {
            QCOMPARE(connection->sentFrames.size(), 4);
            QVERIFY(connection->cancelled);
            QCOMPARE(session.status(), kLimit);
            QVERIFY(session.reconnectAllowed());
            QCOMPARE(session.sendBytes(), 0);
        }
    }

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
        TestSession session;
        auto connection = std::make_shared<FakeSessionConnection>();
        session.attachConnection(connection);
        session.send(messageOfJsonSize(bytes));
        QCOMPARE(session.hasConnection(), sent);
        if (sent) {
            QCOMPARE(connection->sentFrames.first().size(), bytes + 4);
            QCOMPARE(session.sendBytes(), bytes + 4);
        } else {
            QVERIFY(connection->sentFrames.isEmpty());
            QCOMPARE(session.status(), kLimit);
        }
    }

    void encodingFailureEndsTheSession()
    {
        TestSession session;
        auto connection = std::make_shared<FakeSessionConnection>();
        session.attachConnection(connection);
        SessionMessage input = SessionMessage::ofKind(QStringLiteral("input"));
        input.x = qQNaN();
        session.send(input);
        QVERIFY(!session.hasConnection());
        QVERIFY(connection->sentFrames.isEmpty());
        QCOMPARE(session.status(), input.encode().error().message);
        QVERIFY(session.reconnectAllowed());
    }

    void sendErrorEndsTheSession()
    {
        TestSession session;
        auto connection = std::make_shared<FakeSessionConnection>();
        session.attachConnection(connection);
        session.endSession(QStringLiteral("earlier end"), false);
        session.attachConnection(connection);
        session.send(SessionMessage::ofKind(QStringLiteral("ping")));
        const QUuid before = session.sessionID();
        connection->completeNext(TessalError{QStringLiteral("Connection reset by peer")});
        QVERIFY(!session.hasConnection());
        QVERIFY(session.sessionID() != before);
        QCOMPARE(session.status(), QStringLiteral("Connection reset by peer"));
        QVERIFY(session.reconnectAllowed());
        QCOMPARE(session.sendBytes(), 0);
    }

    // A completion of an ended session must not lower the next session's count.
    void lateCompletionLeavesTheNextSessionAlone()
    {
        TestSession session;
        auto first = std::make_shared<FakeSessionConnection>();
        session.attachConnection(first);
        session.send(SessionMessage::ofKind(QStringLiteral("hello")));
        session.endSession(QStringLiteral("Connection closed"), true);
        QVERIFY(first->cancelled);
        QVERIFY(!session.sentHello());
        QCOMPARE(session.sendBytes(), 0);

        auto second = std::make_shared<FakeSessionConnection>();
        session.attachConnection(second);
        session.send(SessionMessage::ofKind(QStringLiteral("ping")));
        const qint64 inFlight = session.sendBytes();
        QVERIFY(inFlight > 0);

        first->completeNext(TessalError{QStringLiteral("Operation canceled")});
        QCOMPARE(session.sendBytes(), inFlight);
        QVERIFY(session.hasConnection());
        QCOMPARE(session.status(), QStringLiteral("Authenticating client…"));
    }

    void completionAfterTheSessionIsGone()
    {
        auto connection = std::make_shared<FakeSessionConnection>();
        {
            TestSession session;
            session.attachConnection(connection);
            session.send(SessionMessage::ofKind(QStringLiteral("ping")));
        }
        QVERIFY(connection->cancelled);
        // Touching the destroyed session here would stop the sanitizer build.
        connection->completeNext();
    }

    void sendBytesNotifiesOnChange()
    {
        TestSession session;
        auto connection = std::make_shared<FakeSessionConnection>();
        session.attachConnection(connection);
        QSignalSpy changes(&session, &SecureSession::sendBytesChanged);
        session.send(SessionMessage::ofKind(QStringLiteral("ping")));
        connection->completeNext();
        QCOMPARE(changes.count(), 2);
        session.endSession(QStringLiteral("done"), true); // already 0: no notification
        QCOMPARE(changes.count(), 2);
    }
};

QTEST_GUILESS_MAIN(SecureSessionSendTest)
#include "tst_SecureSessionSend.moc"
