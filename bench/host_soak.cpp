// Ten thousand sessions against one running host: the whole host here (secure
// session, coordinator, capture, encoder, WebRTC on the real X11 services and
// keyring), the device in a child process that connects again and again with
// TLS and its hello, exchanges a few messages and leaves, in a mix of ways:
// display and directory sessions ended in order, clients that vanish with a
// reset after their hello or in the middle of a frame, clients that send
// garbage after the handshake.
//
// Figures, for the host process alone: open file descriptors, threads and
// resident memory at the start, after every 1,000 sessions and at the end;
// how each session ended on the host; sessions the device could not complete.
//
// Then hostile clients against a host with its real waits, each while the
// owner's device tries to connect every 250 milliseconds: how long each
// keeps the owner out, and how the host ended it. Among them a stranger who
// holds stalled handshakes from ten addresses for a minute, connecting again
// the moment he is dropped (the owner tries every few seconds meanwhile; the
// worst wait counts), the owner's own phone whose display session went
// silent on a network change, connecting again at once, and strangers from
// eight addresses who get through TLS on a code on show and owe their proofs,
// two at a time from each address, while the owner's device comes over a
// relayed path on which its handshake takes some 300 milliseconds.
//
// Starts its own keyring and Xvfb: the program runs itself again under
// tests/integration/with-keyring and with-xvfb and never touches the user's
// display or keychain. Usage: bench_host_soak [SESSIONS]
#include "EventLoopWaits.h"
#include "host/HostSession.h"
#include "host/LinuxHostServices.h"
#include "identity/DeviceTrust.h"
#include "identity/Fingerprint.h"
#include "platform/linux/LibsecretBackend.h"
#include "platform/linux/TlsListenerFactory.h"
#include "session/SecureSession.h"
#include "support/FakeTailscaleTool.h"
#include "support/StalledHandshakes.h"
#include "support/TailscaleStatusJson.h"
#include "support/TestClient.h"
#include "support/VideoReceiver.h"
#include "support/ViewingDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <unistd.h>

namespace {

constexpr char kUnderXvfb[] = "TESSAL_BENCH_UNDER_XVFB";
constexpr char kDeviceRole[] = "--device";
constexpr int kDefaultSessions = 10'000;
constexpr int kReportEvery = 1'000;
// One step of a session (the hello answered, the offer, the directory).
constexpr int kStepTimeoutMs = 20'000;
// A connection the host refused because the last session's end had not
// reached it yet is tried again after this wait, at most kMaximumRetries times.
constexpr int kRetryWaitMs = 10;
constexpr int kMaximumRetries = 500;
// After the last session, before the end figures: the host's last end and its
// teardown pass.
constexpr int kSettleMs = 3'000;

const QString kLoopback = QStringLiteral("127.0.0.1");
const QString kReadySuffix = QStringLiteral(" · Listener ready");

bool waitFor(const std::function<bool()>& condition, int timeoutMs = kStepTimeoutMs)
{
    // Sessions follow each other closely: look often.
    return waitOnEventLoop(condition, timeoutMs, 1);
}

// MARK: The device

enum class Kind {
    // Display hello, the offer, a ping answered, "stop".
    displayInOrder,
    // Directory hello, a directory request answered, close_notify.
    directoryInOrder,
    // Display hello, the offer, then a TCP reset.
    displayVanishes,
    // Directory hello, then random bytes.
    garbageAfterHello,
    // Directory hello, half a frame, then a TCP reset.
    vanishesMidFrame,
    // The host's hello read, then random bytes instead of a hello.
    garbageInsteadOfHello,
};
constexpr std::array kKinds{Kind::displayInOrder,    Kind::directoryInOrder, Kind::displayVanishes,
                            Kind::garbageAfterHello, Kind::vanishesMidFrame, Kind::garbageInsteadOfHello};
constexpr std::array kKindNames{"display, in order", "directory, in order", "display, vanishes",
                                "garbage after hello", "vanishes mid-frame", "garbage instead of hello"};

bool hasMessage(const TestClient& client, QStringView kind)
{
    const auto& messages = client.messages();
    return std::any_of(messages.cbegin(), messages.cend(), [&](const SessionMessage& m) { return m.kind == kind; });
}

bool ended(const TestClient& client)
{
    return client.state() == TestClient::State::closed || client.state() == TestClient::State::failed;
}

QByteArray garbage()
{
    QByteArray bytes(256, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    // A length that is never valid, so the host cannot wait for more.
    bytes[0] = char(0xff);
    return bytes;
}

// One session; false when a step did not happen in time.
bool runSession(TestClient& client, Kind kind)
{
    switch (kind) {
    case Kind::displayInOrder:
        client.sendHello(QStringLiteral("display"));
        if (!waitFor([&] { return hasMessage(client, u"offer") || ended(client); }) || ended(client))
            return false;
        client.send(SessionMessage::ofKind(QStringLiteral("ping")));
        if (!waitFor([&] { return hasMessage(client, u"pong") || ended(client); }) || ended(client))
            return false;
        client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        return waitFor([&] { return ended(client); });
    case Kind::directoryInOrder:
        client.sendHello(QStringLiteral("directory"));
        client.send(SessionMessage::ofKind(QStringLiteral("directoryRequest")));
        if (!waitFor([&] { return hasMessage(client, u"directory") || ended(client); }) || ended(client))
            return false;
        client.close();
        return true;
    case Kind::displayVanishes:
        client.sendHello(QStringLiteral("display"));
        if (!waitFor([&] { return hasMessage(client, u"offer") || ended(client); }) || ended(client))
            return false;
        client.reset();
        return true;
    case Kind::garbageAfterHello:
        client.sendHello(QStringLiteral("directory"));
        client.sendRaw(garbage());
        return waitFor([&] { return ended(client); });
    case Kind::vanishesMidFrame:
        client.sendHello(QStringLiteral("directory"));
        client.sendRaw(QByteArray::fromHex("0000002a") + QByteArray("{\"kind\":\"pi"));
        client.reset();
        return true;
    case Kind::garbageInsteadOfHello:
        client.sendRaw(garbage());
        return waitFor([&] { return ended(client); });
    }
    return false;
}

// Runs the sessions and reports on standard output: "at N" after every
// report interval, then the totals.
int runSoakDevice(quint16 port, const QString& identityFile, int sessions)
{
    QFile file(identityFile);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    TestClient::Options options;
    options.identity = DeviceIdentity::Saved::fromJson(file.readAll()).value();

    std::array<int, kKinds.size()> failures{};
    qint64 retries = 0;
    QElapsedTimer clock;
    clock.start();
    for (int session = 1; session <= sessions; ++session) {
        const std::size_t kind = std::size_t(session) % kKinds.size();
        bool admitted = false;
        for (int attempt = 0; attempt <= kMaximumRetries && !admitted; ++attempt) {
            TestClient client(options);
            if (client.connectTo(kLoopback, port)
                && waitFor([&] { return !client.messages().isEmpty() || ended(client); }) && !client.messages().isEmpty()) {
                admitted = true;
                if (!runSession(client, kKinds[kind]))
                    ++failures[kind];
                break;
            }
            // The host still held the last session: it refused this one at once.
            ++retries;
            QThread::msleep(kRetryWaitMs);
        }
        if (!admitted)
            ++failures[kind];
        if (session % kReportEvery == 0 || session == sessions) {
            std::printf("at %d %.1f\n", session, double(clock.elapsed()) / 1000.0);
            std::fflush(stdout);
        }
    }
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind)
        std::printf("failed %zu %d\n", kind, failures[kind]);
    std::printf("retries %lld\n", qlonglong(retries));
    std::fflush(stdout);
    return 0;
}

// MARK: Hostile clients

enum class Hostile {
    silentTcp,
    stalledHandshake,
    repeatingStranger,
    strangerOnTheCode,
    tricklingFrame,
    pingFlood,
    candidateFlood,
    ownPhoneWentSilent,
    strangersOnTheCodeSlowOwner,
};
constexpr std::array kHostiles{Hostile::silentTcp,         Hostile::stalledHandshake, Hostile::repeatingStranger,
                               Hostile::strangerOnTheCode, Hostile::tricklingFrame,   Hostile::pingFlood,
                               Hostile::candidateFlood,    Hostile::ownPhoneWentSilent,
                               Hostile::strangersOnTheCodeSlowOwner};
constexpr std::array kHostileNames{"TCP, never TLS",
                                   "stalled in the TLS handshake",
                                   "20 stalled handshakes, repeating, 60 s",
                                   "stranger on the pairing code, no proof",
                                   "approved, trickling a 128 KiB frame",
                                   "approved, ping flood, reads nothing",
                                   "approved, answer and 5,000 candidates",
                                   "owner's phone silent, connects again",
                                   "16 strangers on the code, owner relayed"};
constexpr int kOwnerRetryMs = 250;
// Where the hostile clients connect from; the owner's device comes from 127.0.0.1.
const QString kStrangerAddress = QStringLiteral("127.0.0.2");
// How long the repeating stranger goes on, and how often the owner tries meanwhile.
constexpr int kRepeatingStrangerMs = 60'000;
constexpr int kOwnerTriesEveryMs = 5'000;
// Enough for the host's longest wait (the hello's 60 seconds) and more.
constexpr int kLongestHoldMs = 120'000;
// The strangers on the code: how many addresses, how many at a time from
// each, how soon one connects again once dropped, and how long they fill the
// host's pending connections before the owner tries.
constexpr int kCodeStrangerAddresses = 8;
constexpr int kCodeStrangersPerAddress = 2;
constexpr int kCodeStrangerReconnectMs = 10;
constexpr int kCodeStrangersHeadStartMs = 2'500;
// One way on the owner's relayed path: its TLS handshake takes three of them.
constexpr std::chrono::milliseconds kRelayOneWay{100};

// Strangers on the pairing code: each connection gets through TLS with the
// certificate of its machine (any self-signed one does while a code is on
// show) and then sends nothing where its proof is owed; dropped, it connects
// again at once. Main thread only; runs on the event loop until destroyed.
class CodeStrangers {
public:
    CodeStrangers(quint16 port, int addresses, int perAddress) : m_port(port)
    {
        for (int address = 0; address < addresses; ++address) {
            TestClient::Options machine;
            machine.identity = DeviceIdentity::generate().value();
            machine.sourceAddress = StalledHandshakes::sourceAddress(address).toString();
            for (int i = 0; i < perAddress; ++i)
                m_slots.push_back({machine, nullptr});
        }
    }

    void start()
    {
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot)
            open(slot);
    }

    // Connections the host dropped or refused, each followed by a new one.
    int dropped() const { return m_dropped; }

private:
    struct Slot {
        TestClient::Options machine;
        std::unique_ptr<TestClient> client;
    };

    void open(std::size_t slot)
    {
        // The last client goes here, from a timer, never inside its own signal.
        m_slots[slot].client = std::make_unique<TestClient>(m_slots[slot].machine);
        TestClient* client = m_slots[slot].client.get();
        QObject::connect(client, &TestClient::stateChanged, &m_context, [this, client, slot](TestClient::State state) {
            if ((state != TestClient::State::closed && state != TestClient::State::failed)
                || m_slots[slot].client.get() != client)
                return;
            ++m_dropped;
            QTimer::singleShot(kCodeStrangerReconnectMs, &m_context, [this, slot] { open(slot); });
        });
        client->connectTo(kLoopback, m_port);
    }

    const quint16 m_port;
    // Declared before the slots: the clients go first, while it still stands.
    QObject m_context;
    std::vector<Slot> m_slots;
    int m_dropped = 0;
};

// A relayed path on loopback: connections to its own port go on to the host
// from 127.0.0.1, and every byte arrives `oneWay` later in either direction,
// ends included. Main thread only; the relayed sockets live as long as it.
class SlowPath {
public:
    SlowPath(quint16 hostPort, std::chrono::milliseconds oneWay) : m_hostPort(hostPort), m_oneWay(oneWay)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* near = m_server.nextPendingConnection())
                relay(near);
        });
        m_server.listen(QHostAddress::LocalHost);
    }

    // 0 when it could not listen.
    quint16 port() const { return m_server.serverPort(); }

private:
    void relay(QTcpSocket* near)
    {
        // A child of the accepted socket, which is the server's: all go with the path.
        auto* far = new QTcpSocket(near);
        forward(near, far);
        forward(far, near);
        far->connectToHost(QHostAddress::LocalHost, m_hostPort);
    }

    void forward(QTcpSocket* from, QTcpSocket* to)
    {
        // Same delay for every piece, so they arrive in the order they left.
        QObject::connect(from, &QTcpSocket::readyRead, to, [this, from, to] {
            QTimer::singleShot(m_oneWay, Qt::PreciseTimer, to, [to, bytes = from->readAll()] { to->write(bytes); });
        });
        QObject::connect(from, &QTcpSocket::disconnected, to, [this, to] {
            QTimer::singleShot(m_oneWay, Qt::PreciseTimer, to, [to] { to->disconnectFromHost(); });
        });
    }

    const quint16 m_hostPort;
    const std::chrono::milliseconds m_oneWay;
    QTcpServer m_server;
};

// One hostile client, holding whatever it needs while it misbehaves.
struct HostileRun {
    std::unique_ptr<QTcpSocket> socket;
    std::unique_ptr<StalledHandshakes> strangers;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<ViewingDevice> viewer;
    std::unique_ptr<QTimer> repeat;
    std::unique_ptr<CodeStrangers> codeStrangers;
    // The owner's device comes over it when present.
    std::unique_ptr<SlowPath> ownerPath;

    void repeatEvery(int milliseconds, std::function<void()> work)
    {
        repeat = std::make_unique<QTimer>();
        QObject::connect(repeat.get(), &QTimer::timeout, std::move(work));
        repeat->start(milliseconds);
    }
};

// The host shows a pairing code when asked, and says so on our input.
bool askForCode()
{
    std::printf("code\n");
    std::fflush(stdout);
    std::array<char, 16> line{};
    return std::fgets(line.data(), int(line.size()), stdin) != nullptr;
}

// Starts the misbehaviour; false when the client did not get as far as it must.
bool startHostile(HostileRun& run, Hostile kind, quint16 port, const TestClient::Options& owner,
                  const TestClient::Options& approved)
{
    switch (kind) {
    case Hostile::repeatingStranger:
        run.strangers = std::make_unique<StalledHandshakes>(port, 20, 10);
        run.strangers->start();
        return true;
    case Hostile::ownPhoneWentSilent: {
        // A display session with its video under way, then not a byte more
        // either way, and no FIN: the phone is on another network now.
        run.viewer = std::make_unique<ViewingDevice>(owner.identity);
        ViewingDevice& viewer = *run.viewer;
        QElapsedTimer connected;
        connected.start();
        if (!viewer.client.connectTo(kLoopback, port) || !waitFor([&] { return !viewer.client.messages().isEmpty(); }))
            return false;
        viewer.client.sendHello(QStringLiteral("display"));
        // Watching for longer than the spacing of connections from one address, as a person would.
        if (!waitFor([&] { return viewer.framesDecoded() > 0 && connected.elapsed() > 1'500; }))
            return false;
        viewer.client.setAnswersPings(false);
        viewer.client.setReading(false);
        return true;
    }
    case Hostile::silentTcp:
    case Hostile::stalledHandshake:
        run.socket = std::make_unique<QTcpSocket>();
        run.socket->bind(QHostAddress(kStrangerAddress));
        run.socket->connectToHost(QHostAddress::LocalHost, port);
        if (!run.socket->waitForConnected(kStepTimeoutMs))
            return false;
        // A TLS record header announcing a ClientHello, and its first bytes.
        if (kind == Hostile::stalledHandshake)
            run.socket->write(QByteArray::fromHex("1603010200010001fc0303"));
        return true;
    case Hostile::strangerOnTheCode: {
        if (!askForCode())
            return false;
        TestClient::Options stranger;
        stranger.sourceAddress = kStrangerAddress;
        run.client = std::make_unique<TestClient>(stranger);
        return run.client->connectTo(kLoopback, port)
            && waitFor([&] { return run.client->state() == TestClient::State::connected; });
    }
    case Hostile::strangersOnTheCodeSlowOwner: {
        if (!askForCode())
            return false;
        run.codeStrangers = std::make_unique<CodeStrangers>(port, kCodeStrangerAddresses, kCodeStrangersPerAddress);
        run.codeStrangers->start();
        run.ownerPath = std::make_unique<SlowPath>(port, kRelayOneWay);
        // Every address in and turning over its connections before the owner tries.
        serveEventsFor(kCodeStrangersHeadStartMs);
        return run.ownerPath->port() != 0 && run.codeStrangers->dropped() > 0;
    }
    case Hostile::tricklingFrame:
    case Hostile::pingFlood: {
        TestClient::Options options = approved;
        if (kind == Hostile::pingFlood)
            options.receiveBufferBytes = 4096;
        run.client = std::make_unique<TestClient>(options);
        TestClient& client = *run.client;
        if (!client.connectTo(kLoopback, port) || !waitFor([&] { return !client.messages().isEmpty(); }))
            return false;
        client.sendHello(QStringLiteral("directory"));
        if (kind == Hostile::tricklingFrame) {
            client.sendRaw(QByteArray::fromHex("00020000"));
            run.repeatEvery(50, [&client] { client.sendRaw("{"); });
        } else {
            client.setReading(false);
            const QByteArray pings =
                SessionFramer::frame(SessionMessage::ofKind(QStringLiteral("ping")).encode().value()).repeated(2000);
            run.repeatEvery(5, [&client, pings] { client.sendRaw(pings); });
        }
        return true;
    }
    case Hostile::candidateFlood: {
        QByteArray flood;
        for (int i = 0; i < 5000; ++i) {
            SessionMessage candidate = SessionMessage::ofKind(QStringLiteral("ice"));
            candidate.text = QStringLiteral("candidate:%1 1 UDP 2015363327 127.0.0.1 %2 typ host").arg(i).arg(20'000 + i);
            candidate.index = 0;
            flood += SessionFramer::frame(candidate.encode().value());
        }
        run.viewer = std::make_unique<ViewingDevice>(approved);
        ViewingDevice& viewer = *run.viewer;
        if (!viewer.client.connectTo(kLoopback, port) || !waitFor([&] { return !viewer.client.messages().isEmpty(); }))
            return false;
        viewer.client.sendHello(QStringLiteral("display"));
        if (!waitFor([&] { return viewer.framesDecoded() > 0; }))
            return false;
        viewer.client.sendRaw(flood);
        return true;
    }
    }
    return false;
}

// Seconds until the owner's device, trying every kOwnerRetryMs, has its hello
// answered; negative when it never was. It says hello for `purpose` and
// leaves in order at once.
double ownerKeptOut(const TestClient::Options& owner, quint16 port, const QString& purpose, const QElapsedTimer& since,
                    int& attempts)
{
    while (since.elapsed() < kLongestHoldMs) {
        ++attempts;
        TestClient device(owner);
        if (device.connectTo(kLoopback, port)
            && waitFor([&] { return !device.messages().isEmpty() || ended(device); }) && !device.messages().isEmpty()) {
            const double held = double(since.elapsed()) / 1000.0;
            device.sendHello(purpose);
            device.send(SessionMessage::ofKind(QStringLiteral("stop")));
            waitFor([&] { return ended(device); });
            return held;
        }
        QElapsedTimer pause;
        pause.start();
        waitFor([&] { return pause.elapsed() >= kOwnerRetryMs; }, kOwnerRetryMs + 1000);
    }
    return -1;
}

int runHostileDevice(quint16 port, const QString& ownerFile, const QString& hostileFile)
{
    const auto options = [](const QString& path) {
        QFile file(path);
        TestClient::Options options;
        if (file.open(QIODevice::ReadOnly))
            options.identity = DeviceIdentity::Saved::fromJson(file.readAll()).value();
        return options;
    };
    const TestClient::Options owner = options(ownerFile);
    // Another machine: the owner's phone and a hostile one have addresses of their own.
    TestClient::Options approved = options(hostileFile);
    approved.sourceAddress = kStrangerAddress;
    for (std::size_t kind = 0; kind < kHostiles.size(); ++kind) {
        // Past the spacing of accepted connections since the last one.
        QElapsedTimer pause;
        pause.start();
        waitFor([&] { return pause.elapsed() >= 1'500; }, 3'000);
        HostileRun run;
        if (!startHostile(run, kHostiles[kind], port, owner, approved)) {
            std::printf("held %zu -1 0\n", kind);
            continue;
        }
        // The phone that went silent comes back to the desktop it showed, which
        // takes its silent session over; elsewhere the owner only looks in.
        const QString purpose = QString::fromLatin1(kHostiles[kind] == Hostile::ownPhoneWentSilent ? "display" : "directory");
        QElapsedTimer running;
        running.start();
        double held = 0;
        int attempts = 0;
        do {
            // While the repeating stranger goes on, the owner tries every few seconds; the worst wait counts.
            QElapsedTimer since;
            since.start();
            const double wait = ownerKeptOut(owner, run.ownerPath ? run.ownerPath->port() : port, purpose, since, attempts);
            held = wait < 0 || held < 0 ? -1 : std::max(held, wait);
            if (!run.strangers)
                break;
            waitFor([&] { return since.elapsed() >= kOwnerTriesEveryMs; }, kOwnerTriesEveryMs + 1000);
        } while (running.elapsed() < kRepeatingStrangerMs);
        std::printf("held %zu %.2f %d\n", kind, held, attempts);
        std::fflush(stdout);
    }
    return 0;
}

// MARK: The host

struct Resources {
    qsizetype descriptors = 0;
    int threads = 0;
    double residentMB = 0;
};

Resources sample()
{
    Resources resources;
    resources.descriptors =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            const QList<QByteArray> words = line.simplified().split(' ');
            if (words.first() == "Threads:")
                resources.threads = words.value(1).toInt();
            else if (words.first() == "VmRSS:")
                resources.residentMB = words.value(1).toDouble() / 1024.0;
        }
    }
    return resources;
}

// The whole host sharing on loopback, with devices approved for control
// whose identities wait in files for the device process.
class BenchHost {
public:
    bool open(int devices, SecureSession::Timing timing)
    {
        DeviceTrust trust(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()));
        if (auto loaded = trust.loadTrust(); !loaded) {
            std::printf("keychain: %s\n", qPrintable(loaded.error().description()));
            return false;
        }
        DeviceAccessMap approved = trust.deviceAccess();
        for (int i = 0; i < devices; ++i) {
            const DeviceIdentity::Saved device = DeviceIdentity::generate().value();
            approved.insert(fingerprint(device.certificate), DeviceAccess::viewAndControl);
            QFile file(m_scratch.filePath(QStringLiteral("device%1.json").arg(i)));
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.write(device.toJson().bytes());
            identityFiles.append(file.fileName());
        }
        if (!trust.saveTrust(approved).ok())
            return false;

        auto platform = LinuxHostServices::open();
        if (!platform.ok()) {
            std::printf("display: %s\n", qPrintable(platform.error().description()));
            return false;
        }
        m_platform = std::move(platform).value();
        m_tool.setStatus(tailscale_json::bytes(tailscale_json::running(
            {{QStringLiteral("peer-key"), tailscale_json::node(QStringLiteral("peer-id"), QStringLiteral("Phone"))}})));
        HostSession::Settings settings;
        settings.tailscale = m_tool.settings();
        timing.port = freePort();
        port = timing.port;
        secure = new SecureSession(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()),
                                   std::make_shared<TlsListenerFactory>(), timing);
        host = std::make_unique<HostSession>(secure, m_platform->services(), settings);
        host->setAutomaticAddress(false);
        host->setAddress(kLoopback);
        host->startSharing();
        if (!waitFor([&] { return secure->listenerReady(); })) {
            std::printf("listener: %s\n", qPrintable(secure->status()));
            return false;
        }
        // The text each session left when it ended. A connection dropped
        // before it became the session leaves none: the status never showed it.
        QObject::connect(secure, &SecureSession::peerFingerprintChanged, [this] {
            if (secure->peerFingerprint())
                m_pastTls = true;
        });
        QObject::connect(secure, &SecureSession::statusChanged, [this] {
            const QString status = secure->status();
            if (!secure->hasConnection() && status.endsWith(kReadySuffix) && std::exchange(m_pastTls, false))
                endings.append(status.chopped(kReadySuffix.size()));
        });
        return true;
    }

    // Runs the device process with these arguments after the role, the port
    // and the identity files; `onLine` gets each line it prints.
    bool runDevice(const char* program, const QString& role, const QStringList& arguments, int timeoutMs,
                   const std::function<void(const QList<QByteArray>&)>& onLine)
    {
        QProcess device;
        device.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QByteArray pending;
        QObject::connect(&device, &QProcess::readyReadStandardOutput, [&] {
            pending += device.readAllStandardOutput();
            while (pending.contains('\n')) {
                const qsizetype end = pending.indexOf('\n');
                const QList<QByteArray> words = pending.left(end).split(' ');
                pending.remove(0, end + 1);
                if (words.first() == "code") {
                    secure->createPairingInvitation(QStringLiteral("Bench"));
                    device.write("ready\n");
                } else {
                    onLine(words);
                }
            }
        });
        device.start(QString::fromLocal8Bit(program),
                     QStringList{QString::fromLatin1(kDeviceRole), role, QString::number(port)} + identityFiles + arguments);
        if (!waitFor([&] { return device.state() == QProcess::NotRunning; }, timeoutMs) || device.exitCode() != 0) {
            std::printf("the device failed\n");
            return false;
        }
        return true;
    }

    quint16 port = 0;
    QStringList identityFiles;
    SecureSession* secure = nullptr;
    std::unique_ptr<HostSession> host;
    QStringList endings;

private:
    QTemporaryDir m_scratch;
    std::unique_ptr<LinuxHostServices> m_platform;
    FakeTailscaleTool m_tool;
    // The connection under way got past TLS with a client certificate.
    bool m_pastTls = false;
};

int runSoak(const char* program, int sessions)
{
    SecureSession::Timing timing;
    // Back to back: the device connects again as soon as its session ended,
    // not once a second.
    timing.acceptSpacing = std::chrono::milliseconds(0);
    BenchHost bench;
    if (!bench.open(1, timing))
        return 1;

    std::printf("%d sessions, one device, back to back; host process alone:\n", sessions);
    std::printf("  %-10s %8s %11s %8s %12s\n", "sessions", "seconds", "descriptors", "threads", "resident MB");
    const auto print = [](const QString& label, double seconds, const Resources& r) {
        std::printf("  %-10s %8.1f %11lld %8d %12.1f\n", qPrintable(label), seconds, qlonglong(r.descriptors), r.threads,
                    r.residentMB);
        std::fflush(stdout);
    };
    print(QStringLiteral("start"), 0, sample());
    QMap<QByteArray, QList<QByteArray>> reports;
    // About 40 sessions a second; the limit only stops a hung run.
    const bool ran = bench.runDevice(program, QStringLiteral("soak"), {QString::number(sessions)}, sessions * 1'000 + 60'000,
                                     [&](const QList<QByteArray>& words) {
                                         if (words.first() == "at")
                                             print(QString::fromLatin1(words.value(1)), words.value(2).toDouble(), sample());
                                         else
                                             reports.insert(words.first() == "failed" ? words.first() + ' ' + words.value(1)
                                                                                       : words.first(),
                                                            words.mid(1));
                                     });
    if (!ran)
        return 1;
    waitFor([&] { return !bench.secure->hasConnection(); });
    QElapsedTimer settle;
    settle.start();
    waitFor([&] { return settle.elapsed() >= kSettleMs; }, kSettleMs + 1'000);
    print(QStringLiteral("end"), -1, sample());

    std::printf("sessions the device could not complete, by kind:\n");
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind)
        std::printf("  %-26s %s\n", kKindNames[kind], reports.value("failed " + QByteArray::number(qulonglong(kind))).value(1).constData());
    std::printf("connections refused while the last session was still ending: %s\n",
                reports.value("retries").value(0).constData());
    std::printf("how sessions ended on the host:\n");
    QMap<QString, int> endings;
    for (const QString& ending : std::as_const(bench.endings))
        ++endings[ending];
    for (auto ending = endings.cbegin(); ending != endings.cend(); ++ending)
        std::printf("  %6d  %s\n", ending.value(), qPrintable(ending.key()));
    // A connection that came while the device's last session had not ended
    // yet waits to take it over, and is dropped without a word if it then
    // sends garbage instead of its hello.
    std::printf("  %6lld  (dropped before becoming the session)\n", qlonglong(sessions - bench.endings.size()));
    return 0;
}

int runHostile(const char* program)
{
    BenchHost bench;
    if (!bench.open(2, SecureSession::Timing{}))
        return 1;
    std::printf("\nhostile clients against the host's real waits; the owner's device tries every %d ms:\n", kOwnerRetryMs);
    std::printf("  %-40s %10s %9s  %s\n", "client", "owner out", "attempts", "how the host ended it");
    qsizetype seen = 0;
    return bench.runDevice(program, QStringLiteral("hostile"), {}, kHostiles.size() * (kLongestHoldMs + 30'000),
                           [&](const QList<QByteArray>& words) {
                               if (words.first() != "held")
                                   return;
                               // The hostile client's end, then the owner's own. A connection
                               // that never finished TLS goes without one; only what was
                               // recorded is named.
                               const QStringList ends = bench.endings.mid(seen);
                               seen = bench.endings.size();
                               const Hostile kind = kHostiles[words.value(1).toUInt()];
                               // A stranger's connection never becomes the session and ends unrecorded.
                               const bool stranger = kind == Hostile::silentTcp || kind == Hostile::stalledHandshake
                                   || kind == Hostile::repeatingStranger || kind == Hostile::strangerOnTheCode
                                   || kind == Hostile::strangersOnTheCodeSlowOwner;
                               const QString ending = stranger ? QStringLiteral("dropped without a word, never the session")
                                                      : ends.size() >= 2 ? ends.first()
                                                                         : QStringLiteral("(no ending recorded)");
                               std::printf("  %-40s %8s s %9s  %s\n", kHostileNames[words.value(1).toUInt()],
                                           words.value(2).constData(), words.value(3).constData(), qPrintable(ending));
                               std::fflush(stdout);
                           })
        ? 0
        : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc >= 5 && qstrcmp(argv[1], kDeviceRole) == 0) {
        QCoreApplication application(argc, argv);
        const quint16 port = quint16(QByteArray(argv[3]).toUInt());
        if (qstrcmp(argv[2], "soak") == 0 && argc == 6)
            return runSoakDevice(port, QString::fromLocal8Bit(argv[4]), QByteArray(argv[5]).toInt());
        if (qstrcmp(argv[2], "hostile") == 0 && argc == 6)
            return runHostileDevice(port, QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]));
        return 2;
    }
    if (!std::getenv(kUnderXvfb)) {
        setenv(kUnderXvfb, "1", 1);
        std::fflush(stdout);
        execv(TESSAL_WITH_KEYRING, std::array<char*, 5>{const_cast<char*>(TESSAL_WITH_KEYRING),
                                                          const_cast<char*>(TESSAL_WITH_XVFB), argv[0],
                                                          argc > 1 ? argv[1] : nullptr, nullptr}
                                          .data());
        std::perror("could not start " TESSAL_WITH_KEYRING);
        return 1;
    }
    QCoreApplication application(argc, argv);
    const int sessions = argc > 1 ? QByteArray(argv[1]).toInt() : kDefaultSessions;
    if (const int soaked = runSoak(argv[0], sessions > 0 ? sessions : kDefaultSessions); soaked != 0)
        return soaked;
    return runHostile(argv[0]);
}
