/*
 * Tests a local TCP listener that expects a one-line hello, answers with one line and reports its
 * progress as a status text. Client is the other end, a real socket on the same thread, so nothing
 * moves on either side unless a wait runs the event loop. A typical test starts the listener,
 * connects, waits until the listener has taken the connection, sends bytes, and then compares the
 * status with the bytes received. The tests share one fixed port, so a listener has to be gone
 * before the next test starts its own.
 */
#include "diagnostics/DiagnosticConnection.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// An upper bound, not a delay: a wait returns as soon as its condition holds.
constexpr int kWaitMs = 10000;
const QByteArray kHello = QByteArrayLiteral("TESSAL HELLO 1\n");
const QByteArray kReply = QByteArrayLiteral("TESSAL READY 1\n");
const QString kListening = QStringLiteral("Listening on 127.0.0.1:48222");
// Follows the reason when a connection has ended but the listener still runs.
const QString kSuffix = QStringLiteral(" · Listening on 127.0.0.1:48222");
const QString kConnected = QStringLiteral("Diagnostic connected · Protocol 1 · Not paired");
const QString kChecking = QStringLiteral("Checking protocol…");
const QString kMismatch = QStringLiteral("Protocol mismatch or unexpected message");

// A test client on the same event loop as the listener: every wait runs the
// loop, so the listener gets to answer.
class Client {
public:
    // Starts connecting and returns at once; the outcome arrives while a later wait runs the loop.
    explicit Client(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost))
    {
        // The flag stays set after the socket closes, which tells a connection that was opened and
        // then dropped from one that was refused.
        QObject::connect(&m_socket, &QTcpSocket::connected, [this] { m_everConnected = true; });
        m_socket.connectToHost(address, DiagnosticConnection::kPort);
    }

    bool everConnected() const { return m_everConnected; }

    bool waitConnected()
    {
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, kWaitMs);
    }

    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        // Hands the bytes to the system now instead of when the loop next runs. It does not decide
        // how they are grouped into reads at the other end.
        m_socket.flush();
    }

    // True once the other side closed the connection (or it never opened).
    bool waitClosed()
    {
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, kWaitMs);
    }

    // The count is the total since the client was created, not the number of new bytes.
    bool waitReceived(qsizetype bytes)
    {
        return QTest::qWaitFor([this, bytes] { return received().size() >= bytes; }, kWaitMs);
    }

    QByteArray received()
    {
        // readAll empties the socket, so the pieces are collected here and repeated calls return
        // everything so far.
        m_received += m_socket.readAll();
        return m_received;
    }

    void close() { m_socket.disconnectFromHost(); }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    bool m_everConnected = false;
};

// Connects a client and waits until the listener took it.
bool connectClient(Client& client, DiagnosticConnection& listener)
{
    // The system can complete a TCP connection before the listener accepts it, so the client's
    // state alone does not show that the listener has it.
    return client.waitConnected() && QTest::qWaitFor([&] { return listener.hasConnection(); }, kWaitMs);
}


} // namespace

class DiagnosticConnectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void helloExchange_data()
    {
        QTest::addColumn<bool>("byteByByte");
        QTest::newRow("one write") << false;
        QTest::newRow("one byte at a time") << true;
    }

    void helloExchange()
    {
        QFETCH(bool, byteByByte);
        // A short handshake limit, so that the 600 ms wait further down runs well past it.
        DiagnosticConnection listener(300ms);
        QCOMPARE(listener.status(), QStringLiteral("Disconnected"));
        QVERIFY(!listener.active());
        listener.start();
        QVERIFY(listener.active());
        QCOMPARE(listener.status(), kListening);

        Client client;
        QVERIFY(connectClient(client, listener));
        QCOMPARE(listener.status(), kChecking);
        if (byteByByte) {
            // Sends the first 14 of the 15 bytes and stops before the newline. While the line is
            // incomplete the buffer grows by one per byte: 1, 2, up to 14.
            for (qsizetype i = 0; i + 1 < kHello.size(); ++i) {
                client.send(kHello.mid(i, 1));
                // Each byte arrives in a read of its own.
                QTRY_COMPARE_WITH_TIMEOUT(listener.bufferedBytes(), i + 1, kWaitMs);
            }
            // The newline completes the hello, so the reply is awaited below instead of a buffer
            // count.
            client.send(kHello.right(1));
        } else {
            client.send(kHello);
        }
        QVERIFY(client.waitReceived(kReply.size()));
        QCOMPARE(listener.status(), kConnected);
        QVERIFY(listener.handshaken());

        // Past the handshake limit the connection stays: the deadline ended with the hello.
        QTest::qWait(600);
        // Compares the whole input, so a second reply or any extra byte would fail here.
        QCOMPARE(client.received(), kReply);
        QCOMPARE(listener.status(), kConnected);

        client.close();
        QTRY_COMPARE_WITH_TIMEOUT(listener.status(), QStringLiteral("Peer disconnected") + kSuffix, kWaitMs);
        QVERIFY(!listener.hasConnection());
        QVERIFY(listener.active());
    }

    // Each refusal ends only the connection: the next client gets its answer.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("afterReply");
        QTest::addColumn<QString>("reason");
        // Everything the client should have received by the end: nothing if the hello itself was
        // refused, one reply if the refusal came after it.
        QTest::addColumn<QByteArray>("reply");

        QTest::newRow("carriage return") << QByteArrayLiteral("TESSAL HELLO 1\r\n") << QByteArray() << kMismatch << QByteArray();
        // The hello is complete, yet the extra byte in the same read spoils it and no reply is
        // sent.
        QTest::newRow("hello and more in one read") << QByteArrayLiteral("TESSAL HELLO 1\nX") << QByteArray() << kMismatch << QByteArray();
        QTest::newRow("other version") << QByteArrayLiteral("TESSAL HELLO 2\n") << QByteArray() << kMismatch << QByteArray();
        QTest::newRow("not UTF-8") << QByteArrayLiteral("\xff\xfe\n") << QByteArray() << kMismatch << QByteArray();
        QTest::newRow("empty line") << QByteArrayLiteral("\n") << QByteArray() << kMismatch << QByteArray();
        QTest::newRow("line after the hello") << kHello << QByteArrayLiteral("PING\n") << kMismatch << kReply;
        // Without a newline this gets a different reason than the complete line in the row above.
        QTest::newRow("bytes after the hello") << kHello << QByteArrayLiteral("PING")
                                               << QStringLiteral("Unexpected session data") << kReply;
    }

    void refusals()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, afterReply);
        QFETCH(QString, reason);
        QFETCH(QByteArray, reply);
        DiagnosticConnection listener;
        listener.start();

        Client client;
        QVERIFY(connectClient(client, listener));
        client.send(first);
        if (!afterReply.isEmpty()) {
            // Waits for the reply so that the two sends cannot merge into one read, which would
            // test the "hello and more in one read" case instead.
            QVERIFY(client.waitReceived(kReply.size()));
            client.send(afterReply);
        }
        QVERIFY(client.waitClosed());
        QCOMPARE(listener.status(), reason + kSuffix);
        QCOMPARE(client.received(), reply);
        QVERIFY(!listener.hasConnection());

        // A new client on the same listener completes the handshake, so the refusal left no state
        // behind.
        Client next;
        QVERIFY(connectClient(next, listener));
        next.send(kHello);
        QVERIFY(next.waitReceived(kReply.size()));
        QCOMPARE(listener.status(), kConnected);
    }

    void messageSizeLimit()
    {
        DiagnosticConnection listener;
        listener.start();
        Client client;
        QVERIFY(connectClient(client, listener));

        // 256 bytes without a newline are the most that may wait in the buffer; the 257th, sent
        // below, ends the connection.
        client.send(QByteArray(256, 'a'));
        QTRY_COMPARE_WITH_TIMEOUT(listener.bufferedBytes(), 256, kWaitMs);
        QVERIFY(listener.hasConnection());
        QCOMPARE(listener.status(), kChecking);

        client.send("a");
        QVERIFY(client.waitClosed());
        QCOMPARE(listener.status(), QStringLiteral("Invalid handshake: message too large") + kSuffix);
        QVERIFY(client.received().isEmpty());
    }

    void handshakeDeadline()
    {
        // No later bytes arrive, so it is the 200 ms limit that closes the connection.
        DiagnosticConnection listener(200ms);
        listener.start();
        Client client;
        QVERIFY(connectClient(client, listener));
        client.send("TESSAL"); // part of a hello does not count
        QVERIFY(client.waitClosed());
        QCOMPARE(listener.status(), QStringLiteral("Handshake timed out") + kSuffix);
        QVERIFY(client.received().isEmpty());
        QVERIFY(listener.active());
    }

    void secondClientIsRefused()
    {
        DiagnosticConnection listener;
        listener.start();
        Client first;
        QVERIFY(connectClient(first, listener));

        Client second;
        // Does not check everConnected: the system may complete this connection before the
        // listener drops it, so either outcome is fine.
        QVERIFY(second.waitClosed());
        QVERIFY(second.received().isEmpty());
        // The first client's handshake is still pending, untouched by the refusal.
        QCOMPARE(listener.status(), kChecking);

        first.send(kHello);
        QVERIFY(first.waitReceived(kReply.size()));
        QCOMPARE(listener.status(), kConnected);
    }

    void restartDropsTheConnection()
    {
        DiagnosticConnection listener;
        listener.start();
        Client client;
        QVERIFY(connectClient(client, listener));
        client.send(kHello);
        QVERIFY(client.waitReceived(kReply.size()));

        QStringList statuses;
        // Records the status at each change, so the steps passed through during the restart can be
        // checked and not just the last one.
        connect(&listener, &DiagnosticConnection::statusChanged, this, [&] { statuses.append(listener.status()); });
        listener.start();
        // Compared with no wait in between, so start() has to go through all three states before
        // it returns.
        QCOMPARE(statuses, QStringList({QStringLiteral("Disconnected"), QStringLiteral("Starting listener…"), kListening}));
        QVERIFY(listener.active());
        QVERIFY(!listener.handshaken());
        // The old client is cut off even though the listener is back on the same port.
        QVERIFY(client.waitClosed());

        Client next;
        QVERIFY(connectClient(next, listener));
        next.send(kHello);
        QVERIFY(next.waitReceived(kReply.size()));
    }

    void stopEndsEverything()
    {
        DiagnosticConnection listener;
        listener.start();
        Client client;
        QVERIFY(connectClient(client, listener));

        // The given text becomes the status as it is, without the listening suffix, because the
        // listener ends too.
        listener.stop(QStringLiteral("Disconnected"));
        QCOMPARE(listener.status(), QStringLiteral("Disconnected"));
        QVERIFY(!listener.active());
        QVERIFY(!listener.hasConnection());
        QVERIFY(client.waitClosed());

        Client late;
        QVERIFY(late.waitClosed());
        QVERIFY(!late.everConnected()); // refused: nothing listens any more
    }

    void listenerFailure()
    {
        // Occupies the port so that the listener cannot bind to it.
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress(QHostAddress::LocalHost), DiagnosticConnection::kPort));
        DiagnosticConnection listener;
        listener.start();
        QVERIFY2(listener.status().startsWith(QStringLiteral("Listener failed: ")), qPrintable(listener.status()));
        // Some reason has to follow the prefix; its wording is left open.
        QVERIFY(listener.status().size() > QStringLiteral("Listener failed: ").size());
        QVERIFY(!listener.active());

        // Once the port is free, the same object can be started again after its failure.
        blocker.close();
        listener.start();
        QCOMPARE(listener.status(), kListening);
    }

    // Bound to 127.0.0.1 alone: other loopback addresses find nothing.
    void acceptsOnlyOn127001_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("127.0.0.2") << QStringLiteral("127.0.0.2");
        QTest::newRow("::1") << QStringLiteral("::1");
    }

    void acceptsOnlyOn127001()
    {
        QFETCH(QString, address);
        DiagnosticConnection listener;
        listener.start();
        Client client{QHostAddress(address)};
        // Wait for the attempt to end first: everConnected is also false while it is still under
        // way, so checking earlier would prove nothing.
        QVERIFY(client.waitClosed());
        QVERIFY(!client.everConnected());
        QVERIFY(!listener.hasConnection());
        QCOMPARE(listener.status(), kListening);
    }
};

QTEST_GUILESS_MAIN(DiagnosticConnectionTest)
#include "tst_DiagnosticConnection.moc"
