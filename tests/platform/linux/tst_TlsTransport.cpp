/*
 * Drives the TLS listener and its connections over real loopback sockets, with clients in the same
 * process, an openssl child process or a bare socket. A typical test builds a host, waits until
 * its listener reports ready, connects a client and then waits for reports to arrive through the
 * event loop. The host's callbacks append states, errors and certificate chains to lists, and the
 * tests compare those lists with what the client saw. Handlers have to be set before a listener or
 * connection is started, and bytes are read by a loop that runs just as long as the test holds it.
 * One device identity, made before the first test, is shared by the tests.
 */
#include "platform/linux/TlsListenerFactory.h"
#include "platform/linux/SocketAddress.h"

#include "identity/Fingerprint.h"
#include "session/SessionFramer.h"
#include "support/OpensslPeerFiles.h"
#include "support/TestClient.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>


namespace {

// Upper bound for a single wait. The waits poll and end as soon as their condition holds, so a
// generous value costs time just when a test fails.
constexpr int kWaitMs = 20'000;
// Equal to the largest plaintext one TLS record may carry, 2^14 bytes.
constexpr qsizetype kSessionReadBytes = 16384;

using Chain = QList<QByteArray>;
using Decision = std::function<bool(SessionConnection*, const Chain&)>;

// A listening socket on address with a kernel-chosen port; it holds the port
// while it lives.
struct PortHolder {
    // Any failing step leaves port at 0, which is how callers can tell that nothing is held.
    explicit PortHolder(const QString& address)
    {
        std::optional<SocketAddress> local = SocketAddress::parse(address, 0);
        if (!local)
            return;
        fd.reset(::socket(local->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The order matters: bind() on port 0 makes the kernel choose a port, and getsockname()
        // then writes that choice over the same address, from which port() reads it below.
        if (!fd || ::bind(fd.get(), local->get(), local->length) != 0 || ::listen(fd.get(), 1) != 0
            || ::getsockname(fd.get(), local->get(), &local->length) != 0) {
            return;
        }
        port = local->port();
    }

    UniqueFd fd;
    quint16 port = 0;
};

// A port that was free a moment ago.
quint16 freePort(const QString& address)
{
    // The temporary holder lives until the port has been copied out and then lets go of it, so a
    // listener can bind the number afterwards. A failed holder yields 0.
    return PortHolder(address).port;
}

int openDescriptorCount()
{
    // The total includes descriptors unrelated to the test, such as those of the event loop and of
    // this directory listing, so it has meaning just in comparison with another count.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Returns 0 for anything that is not an IPv4 or IPv6 socket, so callers may pass whatever
// descriptor number they find.
quint16 localPort(int fd)
{
    // Large enough for either address family; ss_family then tells which structure getsockname()
    // filled in.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

// The host side as the session uses it: a listener from the factory whose
// connections are started at once and whose reports are recorded.
class Host {
public:
    // The handler below captures this, so a Host has to stay where it was built and outlive the
    // calls made to it.
    Host(const DeviceIdentity& identity, const QString& address, int keepAliveIdleSeconds = 10)
    {
        parameters.address = address;
        parameters.port = freePort(address);
        parameters.identity = identity;
        parameters.keepAliveIdleSeconds = keepAliveIdleSeconds;
        // The chain is recorded before the decision, so the size of chains counts decisions
        // whether they accept or refuse. decide is looked up at each call, which lets a test
        // replace it after construction.
        parameters.verifyClient = [this](SessionConnection* connection, const Chain& chain) {
            chains.append(chain);
            return decide(connection, chain);
        };
    }

    // Creates and starts the listener; true once it reported ready.
    bool listen()
    {
        auto created = TlsListenerFactory().createListener(parameters);
        if (!created)
            return false;
        listener = std::move(created).value();
        // Set before start(), so that the first report cannot be missed.
        listener->setStateHandler([this](SessionListener::State state, int error, const QString& description) {
            listenerStates.append(state);
            listenerError = error;
            listenerDescription = description;
        });
        listener->setConnectionHandler([this](std::shared_ptr<SessionConnection> connection) {
            // The state handler belongs to the connection itself, so it captures a plain pointer:
            // a shared one would make the connection own itself and never be destroyed.
            SessionConnection* raw = connection.get();
            connection->setStateHandler([this, raw](SessionConnection::State state, std::optional<TessalError> error) {
                states.append({raw, state});
                if (error)
                    errors.append(error->description());
            });
            // Stored before start(), since this list is what keeps the connection alive once the
            // handler returns.
            connections.push_back(connection);
            connection->start();
        });
        listener->start();
        // Any first report ends the wait, so a listener that fails to bind gives false at once
        // instead of after the full timeout. On a timeout the && keeps first() from being called
        // on an empty list.
        return QTest::qWaitFor([this] { return !listenerStates.isEmpty(); }, kWaitMs)
            && listenerStates.first() == SessionListener::State::ready;
    }

    // Counts reports made so far, not connections now in that state: one that became ready and was
    // cancelled later still counts as ready.
    int count(SessionConnection::State state) const
    {
        return int(std::count_if(states.begin(), states.end(), [state](const auto& entry) { return entry.second == state; }));
    }

    SecureListenerParameters parameters;
    // Accepts each client unless a test puts its own decision here.
    Decision decide = [](SessionConnection*, const Chain&) { return true; };
    std::unique_ptr<SessionListener> listener;
    QList<SessionListener::State> listenerStates;
    int listenerError = 0;
    QString listenerDescription;
    std::vector<std::shared_ptr<SessionConnection>> connections;
    QList<Chain> chains;
    // The pointers merely identify the connection that reported. They stay in the list after a
    // connection is gone, so they must not be dereferenced.
    QList<std::pair<SessionConnection*, SessionConnection::State>> states;
    QStringList errors;
};

// Reads into `bytes` until the peer closes or a read fails. Completions can
// outlive a test (a destroyed connection still completes its receive), so
// they hold the loop weakly, as the session does.
struct ReadLoop {
    // The returned pointer is the sole lasting owner of the loop. A caller that drops it stops the
    // reading at the next completion.
    static std::shared_ptr<ReadLoop> start(const std::shared_ptr<SessionConnection>& connection, qsizetype maximum)
    {
        auto loop = std::make_shared<ReadLoop>();
        read(loop, connection, maximum);
        return loop;
    }

    // Issues one receive and calls itself again from the completion, so at most one receive of the
    // loop is outstanding. If the connection is already gone it simply stops, and finished stays
    // false.
    static void read(std::weak_ptr<ReadLoop> weakLoop, std::weak_ptr<SessionConnection> weakConnection, qsizetype maximum)
    {
        const auto connection = weakConnection.lock();
        if (!connection)
            return;
        // The [=] copies just what the body uses: the two weak pointers and maximum. Using the
        // strong connection pointer inside would capture it too and keep the connection alive for
        // as long as the receive is pending.
        connection->receive(1, maximum, [=](QByteArray chunk, bool isComplete, std::optional<TessalError> error) {
            const auto loop = weakLoop.lock();
            if (!loop)
                return;
            // Taken before the end is checked, because the last completion may carry data as well.
            // A final completion without data adds a size of 0.
            loop->chunkSizes.append(chunk.size());
            loop->bytes += chunk;
            if (error || isComplete) {
                loop->finished = true;
                loop->complete = isComplete;
                loop->error = error;
                return;
            }
            read(weakLoop, weakConnection, maximum);
        });
    }

    QByteArray bytes;
    QList<qsizetype> chunkSizes;
    // Set on either kind of end. After that, complete tells a clean close by the peer, and error
    // holds the reason for a failed read.
    bool finished = false;
    bool complete = false;
    std::optional<TessalError> error;
};

// The exact bytes a message takes on the connection, for sending and for comparing with raw reads.
// The message must be one that encodes without error, since the result is unwrapped unchecked.
QByteArray frameOf(const SessionMessage& message)
{
    return SessionFramer::frame(message.encode().value());
}

// The encoded message is longer than characters, because it carries the kind as well. Tests that
// aim for the largest frame therefore stay 100 below the limit.
SessionMessage messageWithText(qsizetype characters)
{
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("offer"));
    message.text = QString(characters, u'x');
    return message;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds.
// QFETCH picks the columns by name, so the names and types in both must agree.
class TlsTransportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other slots, and a failure here skips them. The identity takes the way
    // of a stored one: generate() gives the saved form, and restore() turns that into the usable
    // object.
    void initTestCase()
    {
        const auto saved = DeviceIdentity::generate();
        QVERIFY(saved.ok());
        const auto identity = DeviceIdentity::restore(saved.value());
        QVERIFY(identity.ok());
        m_identity = identity.value();
    }

    void factoryRefusesWhatItCannotBind_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("withIdentity");
        QTest::addColumn<QString>("message");
        // Shared by the four address rows, which do have an identity, so that the address is the
        // one thing wrong with them.
        const QString notAnAddress = QStringLiteral("The listening address is not a single IP address.");
        QTest::newRow("IPv4 wildcard") << QStringLiteral("0.0.0.0") << true << notAnAddress;
        QTest::newRow("IPv6 wildcard") << QStringLiteral("::") << true << notAnAddress;
        QTest::newRow("host name") << QStringLiteral("localhost") << true << notAnAddress;
        QTest::newRow("empty") << QString() << true << notAnAddress;
        QTest::newRow("no identity") << QStringLiteral("127.0.0.1") << false << QStringLiteral("Device identity unavailable.");
    }

    void factoryRefusesWhatItCannotBind()
    {
        QFETCH(QString, address);
        QFETCH(bool, withIdentity);
        QFETCH(QString, message);
        SecureListenerParameters parameters;
        parameters.address = address;
        if (withIdentity)
            parameters.identity = m_identity;
        // These mistakes are refused at creation, before anything is started. A port that is taken
        // is reported later, through the state handler, as the next test shows.
        const auto created = TlsListenerFactory().createListener(parameters);
        QVERIFY(!created.ok());
        QCOMPARE(created.error().description(), message);
    }

    void listenerReportsLaterWhetherItCouldBind_data()
    {
        QTest::addColumn<bool>("portHeld");
        QTest::addColumn<SessionListener::State>("state");
        QTest::addColumn<int>("error");
        QTest::newRow("free port") << false << SessionListener::State::ready << 0;
        QTest::newRow("port held by another socket") << true << SessionListener::State::failed << EADDRINUSE;
    }

    void listenerReportsLaterWhetherItCouldBind()
    {
        QFETCH(bool, portHeld);
        QFETCH(SessionListener::State, state);
        QFETCH(int, error);
        const QString address = QStringLiteral("127.0.0.1");
        // Lives at function scope so that the port stays taken while the listener tries to bind
        // it.
        std::optional<PortHolder> holder;
        if (portHeld)
            holder.emplace(address);
        SecureListenerParameters parameters;
        parameters.address = address;
        parameters.port = holder ? holder->port : freePort(address);
        parameters.identity = m_identity;
        // Creation succeeds even when the port is held, because binding is not attempted, or at
        // least not reported, until later.
        auto listener = TlsListenerFactory().createListener(parameters).value();
        QList<std::tuple<SessionListener::State, int, QString>> reports;
        listener->setStateHandler([&](SessionListener::State reported, int posixError, const QString& description) {
            reports.append({reported, posixError, description});
        });
        listener->start();
        // No event loop has run since start(), so an entry here would mean that the handler was
        // called from inside start(). Callers rely on that not happening.
        QVERIFY(reports.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, kWaitMs);
        QCOMPARE(std::get<0>(reports[0]), state);
        QCOMPARE(std::get<1>(reports[0]), error);
        if (portHeld)
            QCOMPARE(std::get<2>(reports[0]), QStringLiteral("Address already in use"));
    }

    void acceptedClientExchangesFramesBothWays_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv4 loopback") << QStringLiteral("127.0.0.1");
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1");
    }

    void acceptedClientExchangesFramesBothWays()
    {
        QFETCH(QString, address);
        Host host(m_identity, address);
        QVERIFY(host.listen());
        TestClient client;
        QVERIFY(client.connectTo(address, host.parameters.port));
        // Each side is awaited on its own: in TLS 1.3 the client can finish its handshake before
        // the host has judged the client's certificate.
        QTRY_COMPARE_WITH_TIMEOUT(host.count(SessionConnection::State::ready), 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), TestClient::State::connected, kWaitMs);

        // The chain handed to the decision is the client's own certificate.
        QCOMPARE(host.chains, QList<Chain>{{client.certificate()}});
        QCOMPARE(client.hostFingerprint(), fingerprint(m_identity.certificate()));

        const auto connection = host.connections.front();
        // Has to be kept in a variable, since the pending receive holds the loop just weakly.
        const auto reader = ReadLoop::start(connection, kSessionReadBytes);
        client.sendHello(QStringLiteral("directory"));
        SessionMessage hello = SessionMessage::ofKind(QStringLiteral("hello"));
        hello.text = QStringLiteral("directory");
        hello.controlVersion = 1;
        // The bytes may come in several pieces, so the comparison is repeated until the whole
        // frame is there. Any surplus byte would make it fail.
        QTRY_COMPARE_WITH_TIMEOUT(reader->bytes, frameOf(hello), kWaitMs);

        const SessionMessage ping = SessionMessage::ofKind(QStringLiteral("ping"));
        int completions = 0;
        connection->send(frameOf(ping), [&](std::optional<TessalError> error) {
            QVERIFY(!error);
            ++completions;
        });
        QTRY_COMPARE_WITH_TIMEOUT(client.messages(), QList<SessionMessage>{ping}, kWaitMs);
        // Awaited separately, because the client may have the message before the host's completion
        // has run, or the other way round.
        QTRY_COMPARE_WITH_TIMEOUT(completions, 1, kWaitMs);

        // A clean close by the client ends the host's read as complete.
        client.close();
        QTRY_VERIFY_WITH_TIMEOUT(reader->finished, kWaitMs);
        QVERIFY(reader->complete);
        QVERIFY(!reader->error);
        QCOMPARE(host.count(SessionConnection::State::failed), 0);
    }

    void acceptedSocketsUseTheKeepAliveIdleTime()
    {
        const QString address = QStringLiteral("127.0.0.1");
        // 7 differs from the default of 10, so the check below cannot pass by means of the
        // default.
        Host host(m_identity, address, 7);
        QVERIFY(host.listen());
        TestClient client;
        QVERIFY(client.connectTo(address, host.parameters.port));
        QTRY_COMPARE_WITH_TIMEOUT(host.count(SessionConnection::State::ready), 1, kWaitMs);

        // Both ends live in this process: find the accepted socket, whose local
        // port is the listener's, among our descriptors (not the listener itself).
        int accepted = -1;
        const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        for (const QString& entry : entries) {
            const int fd = entry.toInt();
            int listening = 0;
            socklen_t length = sizeof listening;
            // The client's own socket has the listener's port as its remote port, so the local
            // port rules it out. SO_ACCEPTCONN is 1 for the listening socket, which leaves the
            // accepted one.
            if (localPort(fd) == host.parameters.port
                && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && !listening) {
                accepted = fd;
            }
        }
        QVERIFY(accepted >= 0);
        int keepAlive = 0;
        int idle = 0;
        socklen_t length = sizeof keepAlive;
        QCOMPARE(::getsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length), 0);
        // getsockopt() writes the size it used back into length, so it is set again for the next
        // call.
        length = sizeof idle;
        QCOMPARE(::getsockopt(accepted, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length), 0);
        QCOMPARE(keepAlive, 1);
        QCOMPARE(idle, 7);
    }

    void refusedClientsNeverBecomeReady_data()
    {
        QTest::addColumn<bool>("presentCertificate");
        QTest::addColumn<int>("maximumVersion");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<int>("decisions");
        // The last column is the number of times the decision is asked. The other two rows would
        // accept, yet expect 0: they must fail in the handshake itself, before a chain is handed
        // over.
        QTest::newRow("certificate rejected") << true << TLS1_3_VERSION << false << 1;
        QTest::newRow("no certificate") << false << TLS1_3_VERSION << true << 0;
        QTest::newRow("TLS 1.2 at most") << true << TLS1_2_VERSION << true << 0;
    }

    void refusedClientsNeverBecomeReady()
    {
        QFETCH(bool, presentCertificate);
        QFETCH(int, maximumVersion);
        QFETCH(bool, accept);
        QFETCH(int, decisions);
        const QString address = QStringLiteral("127.0.0.1");
        Host host(m_identity, address);
        // Takes effect although the host is already built, because its verifyClient handler looks
        // decide up when called.
        host.decide = [accept](SessionConnection*, const Chain&) { return accept; };
        QVERIFY(host.listen());
        TestClient client({presentCertificate, maximumVersion, 0, std::nullopt, nullptr});
        QVERIFY(client.connectTo(address, host.parameters.port));

        QTRY_COMPARE_WITH_TIMEOUT(host.count(SessionConnection::State::failed), 1, kWaitMs);
        QCOMPARE(host.count(SessionConnection::State::ready), 0);
        // One connection attempt gives one error. The check after it pins just the prefix and
        // leaves the wording of the reason open.
        QCOMPARE(host.errors.size(), 1);
        QVERIFY2(host.errors[0].startsWith(QStringLiteral("TLS handshake failed: ")), qPrintable(host.errors[0]));
        QCOMPARE(host.chains.size(), decisions);
        // In TLS 1.3 the client finds out from the alert on its first read.
        QTRY_VERIFY_WITH_TIMEOUT(client.wasRefused(), kWaitMs);
        QCOMPARE(client.state(), TestClient::State::failed);
    }

    void opensslClientIsJudgedTheSameWay_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("ready");
        QTest::newRow("TLS 1.3 with certificate") << QStringList{QStringLiteral("-tls1_3")} << true;
        QTest::newRow("TLS 1.2 with certificate") << QStringList{QStringLiteral("-tls1_2")} << false;
        QTest::newRow("TLS 1.3 without certificate") << QStringList{QStringLiteral("-tls1_3"), QStringLiteral("-nocert")}
                                                     << false;
    }

    // A second, independent client implementation.
    void opensslClientIsJudgedTheSameWay()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, ready);
        // Declared before the process, so the certificate and key files are still there while
        // openssl runs.
        QTemporaryDir directory;
        QVERIFY(directory.isValid());
        const OpensslPeerFiles peer = OpensslPeerFiles::make(directory);
        QVERIFY(!peer.der.isEmpty());

        const QString address = QStringLiteral("127.0.0.1");
        Host host(m_identity, address);
        QVERIFY(host.listen());
        QStringList arguments{QStringLiteral("s_client"), QStringLiteral("-connect"),
                              QStringLiteral("127.0.0.1:%1").arg(host.parameters.port)};
        // "-nocert" is a marker for this test, not meant for openssl. removeAll() takes it out and
        // returns how many it found: for {"-tls1_3", "-nocert"} that is 1, so no certificate is
        // added and just "-tls1_3" is passed on.
        if (options.removeAll(QStringLiteral("-nocert")) == 0)
            arguments << QStringLiteral("-cert") << peer.certificate << QStringLiteral("-key") << peer.key;
        arguments << options;
        QProcess client;
        client.start(QStringLiteral("openssl"), arguments);
        QVERIFY(client.waitForStarted());

        // Waits for one report of either kind, so a wrong outcome fails at the next line instead
        // of running into the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(host.states.size(), 1, kWaitMs);
        QCOMPARE(host.states[0].second, ready ? SessionConnection::State::ready : SessionConnection::State::failed);
        QCOMPARE(host.chains.size(), ready ? 1 : 0);
        // The client would otherwise keep its connection open. Waiting for its end keeps the
        // QProcess from being destroyed while the child still runs.
        client.kill();
        client.waitForFinished();
    }

    void clientClosingDuringHandshakeFails()
    {
        const QString address = QStringLiteral("127.0.0.1");
        Host host(m_identity, address);
        QVERIFY(host.listen());
        {
            // The socket closes at the end of this block, in the middle of the handshake.
            UniqueFd raw(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(host.parameters.port);
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The kernel completes the connection from the listen queue, so this blocking call
            // returns although the host's event loop is not running. The host accepts the socket
            // later, with the bytes and the close already on their way.
            QCOMPARE(::connect(raw.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
            // Three bytes are fewer than the five of a TLS record header, so the host cannot get
            // past its first read before the connection ends.
            QCOMPARE(::send(raw.get(), "\x16\x03\x01", 3, MSG_NOSIGNAL), ssize_t(3));
        }
        QTRY_COMPARE_WITH_TIMEOUT(host.count(SessionConnection::State::failed), 1, kWaitMs);
        QCOMPARE(host.count(SessionConnection::State::ready), 0);
    }

    void readsDeliverAtMostTheMaximum_data()
    {
        QTest::addColumn<qsizetype>("maximum");
        QTest::newRow("session read size") << kSessionReadBytes;
        QTest::newRow("smaller than a record") << qsizetype(1000);
    }

    void readsDeliverAtMostTheMaximum()
    {
        QFETCH(qsizetype, maximum);
        const QString address = QStringLiteral("127.0.0.1");
        Host host(m_identity, address);
        QVERIFY(host.listen());
        TestClient client;
        QVERIFY(client.connectTo(address, host.parameters.port));
        QTRY_COMPARE_WITH_TIMEOUT(host.count(SessionConnection::State::ready), 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), TestClient::State::connected, kWaitMs);

        // Needs several reads in both rows: at least 5 with a maximum of 16384 (4 * 16384 = 65536,
        // which leaves 4464) and at least 70 with a maximum of 1000.
        QByteArray payload(70'000, Qt::Uninitialized);
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 7);
        // Sent before the reader starts, so that data can pile up and reads get the chance to fill
        // to the maximum.
        client.sendRaw(payload);
        const auto reader = ReadLoop::start(host.connections.front(), maximum);
        QTRY_COMPARE_WITH_TIMEOUT(reader->bytes.size(), payload.size(), kWaitMs);
        QCOMPARE(reader->bytes, payload);
        // Equality checks two things: no read exceeded the maximum, and at least one reached it.
        QCOMPARE(*std::max_element(reader->chunkSizes.begin(), reader->chunkSizes.end()), maximum);
    }

    void everyFrameCompletesOnceInOrder()
    {
        const QString address = QStringLiteral("127.0.0.1");
        Host host(m_identity, address);
        QVERIFY(host.listen());
        TestClient client;
        QVERIFY(client.connectTo(address, host.parameters.port));
        QTRY_COMPARE_WITH_TIMEOUT(host.count(SessionConnection::State::ready), 1, kWaitMs);

        // Sizes below, at and across TLS record size, up to the largest frame.
        const QList<SessionMessage> messages{messageWithText(10), messageWithText(16'370), messageWithText(40'000),
                                             messageWithText(SessionFramer::kMaximumMessageBytes - 100)};
        QList<int> completed;
        for (int i = 0; i < messages.size(); ++i) {
            // i is captured by value because the completions run after the loop has moved on. The
            // four sends are issued without waiting, so keeping them in order is up to the
            // connection.
            host.connections.front()->send(frameOf(messages[i]), [&completed, i](std::optional<TessalError> error) {
                QVERIFY(!error);
                completed.append(i);
            });
        }
        // No event loop has run since the sends, so an entry here would mean that a completion was
        // called from inside send().
        QVERIFY(completed.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(client.messages(), messages, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(completed, (QList<int>{0, 1, 2, 3}), kWaitMs);
    }

    void sendsToAClientThatStopsReadingStayPending()
    {
        const QString address = QStringLiteral("127.0.0.1");
        Host host(m_identity, address);
        QVERIFY(host.listen());
        TestClient client({true, TLS1_3_VERSION, 65'536, std::nullopt, nullptr});
        QVERIFY(client.connectTo(address, host.parameters.port));
        QTRY_COMPARE_WITH_TIMEOUT(host.count(SessionConnection::State::ready), 1, kWaitMs);
        // From here on nothing takes data out of the client's socket, so the buffers on both sides
        // fill up and the host can no longer write.
        client.setReading(false);

        // Far more than the loopback socket buffers hold.
        constexpr int kFrames = 100;
        const QByteArray frame = frameOf(messageWithText(SessionFramer::kMaximumMessageBytes - 100));
        int completed = 0;
        int failed = 0;
        for (int i = 0; i < kFrames; ++i) {
            host.connections.front()->send(frame, [&](std::optional<TessalError> error) {
                ++completed;
                failed += error ? 1 : 0;
            });
        }
        // Let everything the buffers can take go out.
        QTest::qWait(2000);
        // Some sends complete although the client reads nothing, so a completion tells that the
        // data was handed on, not that the peer has read it.
        QVERIFY(completed > 0);
        QVERIFY2(completed < kFrames, "sends completed although the client read nothing");
        // A send that cannot go out yet has to wait; it must not be reported as an error.
        QCOMPARE(failed, 0);

        client.setReading(true);
        // A longer limit than kWaitMs, as the whole backlog of large frames has to be encrypted,
        // sent and read.
        QTRY_COMPARE_WITH_TIMEOUT(completed, kFrames, 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(client.messages().size(), kFrames, kWaitMs);
        QCOMPARE(failed, 0);
    }

    void cancelFromInsideHandlers_data()
    {
        // The three counts are totals for the whole test. In the receive row, for example, the one
        // state report is ready, no send fails, and the second receive fails because of the
        // cancel.
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("stateReports");
        QTest::addColumn<int>("sendFailures");
        QTest::addColumn<int>("receiveFailures");
        // verifyClient: the send queued before the handshake fails.
        QTest::newRow("verifyClient") << QStringLiteral("verifyClient") << 0 << 1 << 0;
        // ready: the send and receive issued just before the cancel fail.
        QTest::newRow("ready handler") << QStringLiteral("ready") << 1 << 1 << 1;
        // receive: the receive issued just before the cancel fails.
        QTest::newRow("receive completion") << QStringLiteral("receive") << 1 << 0 << 1;
    }

    // The session drops its connection right after cancelling it, whichever
    // callback it is in; pending work then fails once and nothing else runs.
    void cancelFromInsideHandlers()
    {
        QFETCH(QString, where);
        QFETCH(int, stateReports);
        QFETCH(int, sendFailures);
        QFETCH(int, receiveFailures);
        const QString address = QStringLiteral("127.0.0.1");
        SecureListenerParameters parameters;
        parameters.address = address;
        parameters.port = freePort(address);
        parameters.identity = m_identity;
        // The one strong reference the test keeps. The handlers use this and the counters by
        // reference, so they are declared before the listener and outlive it.
        std::shared_ptr<SessionConnection> connection;
        int reports = 0;
        int failedSends = 0;
        int failedReceives = 0;
        bool verifiedItsOwnConnection = false;
        // Cancels first, then gives up the reference, possibly while a callback of that same
        // connection is still on the stack. Afterwards connection is null, and the checks below
        // rely on that.
        const auto drop = [&] {
            connection->cancel();
            connection.reset();
        };
        const auto countSend = [&](std::optional<TessalError> error) { failedSends += error ? 1 : 0; };
        const auto countReceive = [&](QByteArray, bool, std::optional<TessalError> error) {
            failedReceives += error ? 1 : 0;
        };
        parameters.verifyClient = [&](SessionConnection* caller, const Chain&) {
            // Compared before drop() can run, since that sets connection to null.
            verifiedItsOwnConnection = caller == connection.get();
            if (where == QLatin1String("verifyClient"))
                drop();
            // Accepts even after a drop, so it is the cancel and not the decision that turns the
            // client away.
            return true;
        };
        auto listener = TlsListenerFactory().createListener(parameters).value();
        listener->setConnectionHandler([&](std::shared_ptr<SessionConnection> incoming) {
            connection = std::move(incoming);
            connection->setStateHandler([&](SessionConnection::State state, std::optional<TessalError>) {
                ++reports;
                // Every report is counted first, even one that arrives after the drop; the null
                // check then keeps it from using the connection.
                if (state != SessionConnection::State::ready || !connection)
                    return;
                if (where == QLatin1String("ready")) {
                    connection->send(frameOf(messageWithText(1000)), countSend);
                    connection->receive(1, kSessionReadBytes, countReceive);
                    drop();
                    return;
                }
                // Completes without error when the client's ping arrives. The receive issued
                // inside it is the one still pending when drop() cancels.
                connection->receive(1, kSessionReadBytes, [&](QByteArray, bool, std::optional<TessalError> error) {
                    QVERIFY(!error);
                    connection->receive(1, kSessionReadBytes, countReceive);
                    drop();
                });
            });
            // Queued before the handshake has begun. It fails in the verifyClient row; in the
            // ready row the single expected failure is the 1000 character message, so this one
            // must have gone out.
            connection->send(frameOf(SessionMessage::ofKind(QStringLiteral("ping"))), countSend);
            connection->start();
        });
        listener->start();

        TestClient client;
        QVERIFY(client.connectTo(address, parameters.port));
        // Goes out once the client's handshake is done.
        client.send(SessionMessage::ofKind(QStringLiteral("ping")));
        QTRY_VERIFY_WITH_TIMEOUT(
            client.state() == TestClient::State::closed || client.state() == TestClient::State::failed, kWaitMs);
        // Dropped during verification, the client sees its handshake refused. In the other rows
        // the handshake was done, so the end must not look like a refusal.
        QCOMPARE(client.wasRefused(), where == QLatin1String("verifyClient"));
        QVERIFY(verifiedItsOwnConnection);
        QVERIFY(!connection);

        // Waits for the sum because the two kinds may fail in either order; the separate counts
        // are checked after the pause.
        QTRY_COMPARE_WITH_TIMEOUT(failedSends + failedReceives, sendFailures + receiveFailures, kWaitMs);
        // Nothing more arrives later.
        QTest::qWait(200);
        QCOMPARE(reports, stateReports);
        QCOMPARE(failedSends, sendFailures);
        QCOMPARE(failedReceives, receiveFailures);
    }

    void manyConnectionsLeaveNoDescriptorsBehind()
    {
        const QString address = QStringLiteral("127.0.0.1");
        Host host(m_identity, address);
        QVERIFY(host.listen());
        // Taken with the listener already running, so its own descriptors are part of the
        // baseline.
        const int before = openDescriptorCount();
        constexpr int kCycles = 300;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            auto client = std::make_unique<TestClient>();
            QVERIFY(client->connectTo(address, host.parameters.port));
            // The count adds up over the cycles: cycle 0 waits for 1 ready report, cycle 299 for
            // 300.
            QTRY_COMPARE_WITH_TIMEOUT(host.count(SessionConnection::State::ready), cycle + 1, kWaitMs);
            if (cycle % 2 == 0) {
                // The host ends it.
                host.connections.front()->cancel();
                QTRY_COMPARE_WITH_TIMEOUT(client->state(), TestClient::State::closed, kWaitMs);
            } else {
                // The client ends it; the host reads to the end.
                const auto reader = ReadLoop::start(host.connections.front(), kSessionReadBytes);
                client->close();
                // The connection has to stay in the list until the read has ended. Clearing it
                // earlier would leave the loop without a connection, and finished might never be
                // set.
                QTRY_VERIFY_WITH_TIMEOUT(reader->finished, kWaitMs);
            }
            // Gives up the host's reference, so the connection can be destroyed and front() is the
            // new one in the next cycle.
            host.connections.clear();
        }
        // The last client was destroyed with its loop body, so the count must match exactly. One
        // descriptor left per cycle would show as 300 more.
        QCOMPARE(openDescriptorCount(), before);
    }

private:
    // Set once in initTestCase() and just read by the tests.
    DeviceIdentity m_identity;
};

// Sets up a QCoreApplication, which provides the event loop that the handlers and waits need,
// without requiring a display.
QTEST_GUILESS_MAIN(TlsTransportTest)
#include "tst_TlsTransport.moc"
