// The video over a bottleneck: the sender (a media session fed with
// 1920x1080 pictures that change every frame, 60 a second) and a decoding
// receiver run in two network namespaces of their own, joined by a veth pair
// with Tailscale-range addresses. The sender's side is shaped with a token
// bucket (tbf: a rate limit with a real queue); random loss is an nftables
// rule on the receiver's input. Signalling goes through this process.
//
// Each path twice, with the rate controller and with the encoder held at its
// ceiling as before it. For each, second by second: bytes the bottleneck sent
// and packets dropped in front of it, the round-trip time the sender measures, the receiver's key-frame
// requests so far, frames decoded and freezes (more than 200 ms between
// decoded pictures); then the totals after the first 5 seconds and the time
// until the picture settled.
//
// Needs root (namespaces, tc, nft); without it, it says so and does nothing.
// Every packet stays inside the namespaces it makes and removes.
#include "EventLoopWaits.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "support/SyntheticVideo.h"
#include "support/VideoReceiver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr char kSenderRole[] = "--sender";
constexpr char kFixedRate[] = "fixed";
constexpr char kReceiverRole[] = "--receiver";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFramesPerSecond = 60;
constexpr int kSeconds = 20;
// Seconds left out of the totals: the start, before any control could settle.
constexpr int kWarmUpSeconds = 5;
constexpr qint64 kFreezeNanoseconds = 200'000'000;
constexpr int kPoolBuffers = 3;
// The rate the stream carries is sampled this often, over windows this long.
constexpr std::chrono::milliseconds kSampleInterval{100};
constexpr qint64 kRateWindowMs = 500;
// The fast start is judged by when a controlled stream first carries this
// share of what the same path carries at the encoder's ceiling.
constexpr double kCarriedShare = 0.9;
const QString kSenderAddress = QStringLiteral("100.100.0.1");
const QString kReceiverAddress = QStringLiteral("100.100.0.2");

struct Path {
    const char* name;
    // tbf rate in kbit/s; 0 for no shaping.
    int rateKbps;
    int lossPercent;
};
constexpr std::array kPaths{
    Path{"no bottleneck", 0, 0},
    Path{"10 Mbit/s", 10'000, 0},
    Path{"3 Mbit/s", 3'000, 0},
    Path{"10 Mbit/s, 2 % loss", 10'000, 2},
};

qint64 now()
{
    return ScreenPreview::monotonicNanoseconds();
}

// Lines on standard input, on the event loop.
class LineReader {
public:
    explicit LineReader(std::function<void(const QByteArray&)> onLine)
        : m_notifier(STDIN_FILENO, QSocketNotifier::Read), m_onLine(std::move(onLine))
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] {
            std::array<char, 65536> chunk{};
            const ssize_t count = ::read(STDIN_FILENO, chunk.data(), chunk.size());
            if (count <= 0) {
                m_notifier.setEnabled(false);
                QCoreApplication::quit();
                return;
            }
            m_pending.append(chunk.data(), count);
            for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
                const QByteArray line = m_pending.left(end);
                m_pending.remove(0, end + 1);
                m_onLine(line);
            }
        });
    }

private:
    QSocketNotifier m_notifier;
    std::function<void(const QByteArray&)> m_onLine;
    QByteArray m_pending;
};

void sendSignal(const SessionMessage& message)
{
    std::printf("signal %s\n", message.encode().value().constData());
    std::fflush(stdout);
}

std::optional<SessionMessage> signalFrom(const QByteArray& line)
{
    if (!line.startsWith("signal "))
        return std::nullopt;
    auto message = SessionMessage::decode(line.mid(7));
    return message ? std::optional(message.value()) : std::nullopt;
}

// MARK: The sender, in its namespace

// What the screen shows: the tests' moving gradient with its frame number,
// and a block of new detail in every frame (a video playing, a page
// scrolling in), which no motion search finds in the last frame.
class BusyContent {
public:
    static constexpr int kBlockWidth = 480;
    static constexpr int kBlockHeight = 270;

    BusyContent() : m_noise(qsizetype(kBlockWidth) * kBlockHeight * 64, Qt::Uninitialized)
    {
        QRandomGenerator generator(1);
        generator.fillRange(reinterpret_cast<quint32*>(m_noise.data()), m_noise.size() / 4);
    }

    void fill(Nv12Buffer& buffer, quint32 frame) const
    {
        SyntheticVideo::fill(buffer, frame);
        const qsizetype offset = qsizetype(frame % 63) * kBlockWidth * kBlockHeight;
        const int left = int(frame * 37 % quint32(buffer.width() - kBlockWidth));
        const int top = SyntheticVideo::kBlock + int(frame * 11 % quint32(buffer.height() - kBlockHeight - SyntheticVideo::kBlock));
        for (int row = 0; row < kBlockHeight; ++row)
            std::memcpy(buffer.yPlane() + qsizetype(top + row) * buffer.yStride() + left,
                        m_noise.constData() + offset + qsizetype(row) * kBlockWidth, kBlockWidth);
    }

private:
    QByteArray m_noise;
};

int runSender(WebRtcPeer::RateControl control)
{
    MediaSession session;
    session.setRateControl(control);
    session.setSendSignal(sendSignal);
    QString failure;
    session.setOnFailure([&failure](const QString& text) { failure = text; });
    LineReader input([&](const QByteArray& line) {
        if (auto message = signalFrom(line))
            session.handleSignal(*message);
    });
    session.start(QHostAddress(kSenderAddress));
    if (!waitOnEventLoop([&] { return session.connected() || !failure.isEmpty(); }, 30'000)) {
        std::printf("failed %s\n", qPrintable(failure.isEmpty() ? QStringLiteral("no connection") : failure));
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);

    // Counted: the frames carry on at 60 a second anyway.
    qint64 keyFrameRequests = 0;
    session.setOnKeyFrameRequest([&keyFrameRequests] { ++keyFrameRequests; });
    const BusyContent content;
    Nv12BufferPool pool(kWidth, kHeight, kPoolBuffers);
    const qint64 begin = now();
    int reportedSecond = 0;
    for (int frame = 0; frame < kSeconds * kFramesPerSecond && failure.isEmpty(); ++frame) {
        const qint64 due = begin + qint64(frame) * 1'000'000'000 / kFramesPerSecond;
        waitOnEventLoop([due] { return now() >= due; }, 1000, 1);
        if (std::shared_ptr<Nv12Buffer> buffer = pool.acquire()) {
            content.fill(*buffer, quint32(frame));
            session.submitFrame({std::move(buffer), now()});
        }
        if (const int second = int((now() - begin) / 1'000'000'000); second > reportedSecond) {
            reportedSecond = second;
            std::printf("rtt %d %lld %lld %s\n", second, qlonglong(session.roundTripMilliseconds().value_or(-1)),
                        qlonglong(keyFrameRequests), qPrintable(session.qualityLimitation().value_or(QStringLiteral("-"))));
            std::fflush(stdout);
        }
    }
    std::printf("done %s\n", qPrintable(failure));
    std::fflush(stdout);
    return 0;
}

// MARK: The receiver, in its namespace

int runReceiver()
{
    std::atomic<qint64> lastDecoded = 0;
    std::atomic<qint64> freezes = 0;
    VideoReceiver receiver(
        [&](const quint8*, int, int, int) {
            const qint64 at = now();
            const qint64 previous = lastDecoded.exchange(at);
            if (previous && at - previous > kFreezeNanoseconds)
                ++freezes;
        },
        VideoReceiver::kDefaultJitterLatency, QHostAddress(kReceiverAddress));
    QObject::connect(&receiver, &VideoReceiver::answerReady, &receiver, sendSignal);
    QObject::connect(&receiver, &VideoReceiver::candidateReady, &receiver, sendSignal);
    LineReader input([&](const QByteArray& line) {
        if (auto message = signalFrom(line)) {
            if (message->kind == u"offer")
                receiver.takeOffer(*message->text);
            else
                receiver.addCandidate(*message);
        }
    });
    // Reports once a second until the parent closes our input.
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        std::printf("decoded %lld %lld\n", qlonglong(receiver.framesDecoded()), qlonglong(freezes.load()));
        std::fflush(stdout);
    });
    report.start(1000);
    return QCoreApplication::exec();
}

// MARK: The namespaces

bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::printf("%s %s: %s\n", qPrintable(program), qPrintable(arguments.join(u' ')),
                    process.readAllStandardError().trimmed().constData());
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// Two namespaces joined by a veth pair, removed again when this goes.
class Namespaces {
public:
    Namespaces()
        : m_sender(QStringLiteral("tessal-send-%1").arg(getpid())),
          m_receiver(QStringLiteral("tessal-receive-%1").arg(getpid()))
    {
    }
    ~Namespaces()
    {
        run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), m_sender});
        run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), m_receiver});
    }

    bool open(const Path& path)
    {
        const auto ip = [](const QString& line) { return run(QStringLiteral("ip"), line.split(u' ')); };
        const auto in = [](const QString& space, const QString& line) {
            return run(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), space} + line.split(u' '));
        };
        if (!ip(QStringLiteral("netns add ") + m_sender) || !ip(QStringLiteral("netns add ") + m_receiver)
            || !ip(QStringLiteral("link add veth-send netns %1 type veth peer name veth-receive netns %2").arg(m_sender, m_receiver))
            || !in(m_sender, QStringLiteral("ip addr add %1/30 dev veth-send").arg(kSenderAddress))
            || !in(m_receiver, QStringLiteral("ip addr add %1/30 dev veth-receive").arg(kReceiverAddress))
            || !in(m_sender, QStringLiteral("ip link set veth-send up")) || !in(m_receiver, QStringLiteral("ip link set veth-receive up"))
            || !in(m_sender, QStringLiteral("ip link set lo up")) || !in(m_receiver, QStringLiteral("ip link set lo up")))
            return false;
        // A bucket of 32 KB and a queue of at most 100 ms at the rate.
        if (path.rateKbps > 0
            && !in(m_sender, QStringLiteral("tc qdisc add dev veth-send root tbf rate %1kbit burst 32kb latency 100ms")
                                 .arg(path.rateKbps)))
            return false;
        // On the receiver's input: a drop on the sender's output would fail its send instead.
        if (path.lossPercent > 0
            && (!in(m_receiver, QStringLiteral("nft add table inet loss"))
                || !in(m_receiver, QStringLiteral("nft add chain inet loss input { type filter hook input priority 0 ; }"))
                || !in(m_receiver, QStringLiteral("nft add rule inet loss input meta l4proto udp numgen random mod 100 < %1 drop")
                                       .arg(path.lossPercent))))
            return false;
        return true;
    }

    // Bytes the sender's side sent and packets dropped in front of the
    // bottleneck so far: by its queue, or by the sender's own socket when what
    // waits in the queue filled the socket's send buffer first (a full send
    // buffer refuses the packet; the queue never sees it).
    std::pair<qint64, qint64> bottleneck() const
    {
        const QJsonObject queue = query({QStringLiteral("tc"), QStringLiteral("-s"), QStringLiteral("-j"), QStringLiteral("qdisc"),
                                         QStringLiteral("show"), QStringLiteral("dev"), QStringLiteral("veth-send")});
        return {sentBytes(), qint64(queue.value(QLatin1StringView("drops")).toDouble()) + sendBufferErrors()};
    }

    qint64 sentBytes() const
    {
        const QJsonObject link = query({QStringLiteral("ip"), QStringLiteral("-s"), QStringLiteral("-j"), QStringLiteral("link"),
                                        QStringLiteral("show"), QStringLiteral("veth-send")});
        return qint64(link.value(QLatin1StringView("stats64"))[QLatin1StringView("tx")][QLatin1StringView("bytes")].toDouble());
    }

    // The sender's namespace's count of UDP packets its send buffers refused.
    qint64 sendBufferErrors() const
    {
        QByteArray table;
        run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_sender, QStringLiteral("cat"),
                                   QStringLiteral("/proc/net/snmp")}, &table);
        // A line of names and a line of values, both starting "Udp:".
        QList<QByteArray> names;
        for (const QByteArray& line : table.split('\n')) {
            if (!line.startsWith("Udp: "))
                continue;
            if (names.isEmpty()) {
                names = line.split(' ');
                continue;
            }
            const qsizetype at = names.indexOf("SndbufErrors");
            return at >= 0 ? line.split(' ').value(at).toLongLong() : 0;
        }
        return 0;
    }

    const QString& sender() const { return m_sender; }
    const QString& receiver() const { return m_receiver; }

private:
    QJsonObject query(const QStringList& command) const
    {
        QByteArray json;
        run(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_sender} + command, &json);
        return QJsonDocument::fromJson(json).array().first().toObject();
    }

    QString m_sender;
    QString m_receiver;
};

struct Second {
    double sentMbps = 0;
    qint64 dropped = 0;
    qint64 roundTripMs = -1;
    qint64 keyFrameRequests = 0;
    QByteArray limitation;
    qint64 decoded = 0;
    qint64 freezes = 0;
};

// One run's figures after the warm-up.
struct Summary {
    bool connected = false;
    double sentMbps = 0;
    qint64 dropped = 0;
    qint64 worstRoundTripMs = -1;
    double picturesPerSecond = 0;
    qint64 freezes = 0;
    std::optional<int> settledAt;
    // Milliseconds since the video connected, and the bytes sent by then.
    std::vector<std::pair<qint64, qint64>> sent;

    // When what was sent over the last half second first reached `mbps`.
    std::optional<double> reached(double mbps) const
    {
        for (size_t at = 0, from = 0; at < sent.size(); ++at) {
            while (from + 1 < at && sent[at].first - sent[from + 1].first >= kRateWindowMs)
                ++from;
            const qint64 span = sent[at].first - sent[from].first;
            if (span >= kRateWindowMs && double(sent[at].second - sent[from].second) * 8 / 1e3 / double(span) >= mbps)
                return double(sent[at].first) / 1000;
        }
        return std::nullopt;
    }
};

Summary measure(const QString& program, const Path& path, bool controlled)
{
    Summary summary;
    Namespaces spaces;
    if (!spaces.open(path))
        return summary;
    QProcess sender;
    QProcess receiver;
    sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    std::vector<Second> seconds(kSeconds + 1);
    bool connected = false;
    QString ended;
    std::pair<qint64, qint64> lastDecoded{0, 0};
    const auto relay = [](QProcess& from, QProcess& to, const std::function<void(const QList<QByteArray>&)>& onReport) {
        while (from.canReadLine()) {
            const QByteArray line = from.readLine();
            if (line.startsWith("signal "))
                to.write(line);
            else
                onReport(line.trimmed().split(' '));
        }
    };
    QElapsedTimer clock;
    int second = 0;
    std::pair<qint64, qint64> before{0, 0};
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sampler, &QTimer::timeout, [&] { summary.sent.emplace_back(clock.elapsed(), spaces.sentBytes()); });
    QObject::connect(&sender, &QProcess::readyReadStandardOutput, [&] {
        relay(sender, receiver, [&](const QList<QByteArray>& words) {
            if (words.first() == "connected") {
                connected = true;
                clock.start();
                before = spaces.bottleneck();
                summary.sent.emplace_back(0, before.first);
                sampler.start(kSampleInterval);
            } else if (words.first() == "rtt") {
                const int at = words.value(1).toInt();
                if (at >= 1 && at <= kSeconds) {
                    seconds[size_t(at)].roundTripMs = words.value(2).toLongLong();
                    seconds[size_t(at)].keyFrameRequests = words.value(3).toLongLong();
                    seconds[size_t(at)].limitation = words.value(4);
                }
            } else if (words.first() == "done" || words.first() == "failed") {
                ended = QString::fromUtf8(words.mid(1).join(' '));
            }
        });
    });
    QObject::connect(&receiver, &QProcess::readyReadStandardOutput, [&] {
        relay(receiver, sender, [&](const QList<QByteArray>& words) {
            if (words.first() != "decoded" || !connected)
                return;
            // The receiver reports once a second: the bottleneck is read with it.
            second = std::min(second + 1, kSeconds);
            const std::pair<qint64, qint64> decoded{words.value(1).toLongLong(), words.value(2).toLongLong()};
            const auto bottleneck = spaces.bottleneck();
            Second& entry = seconds[size_t(second)];
            entry.decoded = decoded.first - lastDecoded.first;
            entry.freezes = decoded.second - lastDecoded.second;
            entry.sentMbps = double(bottleneck.first - before.first) * 8 / 1e6;
            entry.dropped = bottleneck.second - before.second;
            lastDecoded = decoded;
            before = bottleneck;
        });
    });
    const auto inside = [&](const QString& space, const QStringList& arguments) {
        return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), space, program} + arguments;
    };
    receiver.start(QStringLiteral("ip"), inside(spaces.receiver(), {QString::fromLatin1(kReceiverRole)}));
    QStringList senderArguments{QString::fromLatin1(kSenderRole)};
    if (!controlled)
        senderArguments.append(QString::fromLatin1(kFixedRate));
    sender.start(QStringLiteral("ip"), inside(spaces.sender(), senderArguments));
    waitOnEventLoop([&] { return !ended.isEmpty() || sender.state() == QProcess::NotRunning; }, (kSeconds + 60) * 1000);
    sampler.stop();
    receiver.closeWriteChannel();
    sender.waitForFinished(5000);
    receiver.waitForFinished(5000);

    std::printf("\n%s, %s%s\n", path.name, controlled ? "with rate control" : "at the encoder's ceiling",
                connected ? "" : " — the video did not connect");
    std::printf("  %6s %10s %8s %8s %9s %10s %8s %8s\n", "second", "sent Mbit", "dropped", "rtt ms", "key asks",
                "limited by", "decoded", "freezes");
    double sent = 0;
    qint64 dropped = 0, decoded = 0, freezes = 0, worstRtt = -1, blank = 0;
    int settledAt = second + 1;
    for (int at = 1; at <= second; ++at) {
        const Second& s = seconds[size_t(at)];
        std::printf("  %6d %10.2f %8lld %8lld %9lld %10s %8lld %8lld\n", at, s.sentMbps, qlonglong(s.dropped),
                    qlonglong(s.roundTripMs), qlonglong(s.keyFrameRequests), s.limitation.constData(),
                    qlonglong(s.decoded), qlonglong(s.freezes));
        if (at > kWarmUpSeconds) {
            sent += s.sentMbps;
            dropped += s.dropped;
            decoded += s.decoded;
            freezes += s.freezes;
            blank += s.decoded == 0 ? 1 : 0;
            worstRtt = std::max(worstRtt, s.roundTripMs);
        }
    }
    // Settled: from this second on, no freeze and at least 50 pictures a second.
    for (int at = second; at >= 1 && seconds[size_t(at)].freezes == 0 && seconds[size_t(at)].decoded >= 50; --at)
        settledAt = at;
    const int counted = std::max(second - kWarmUpSeconds, 1);
    std::printf("  after %d s: %.2f Mbit/s sent, %lld packets dropped in front of the bottleneck, worst rtt %lld ms, "
                "%.1f pictures/s, %lld freezes, %lld seconds without a picture; settled at 50+ pictures/s from "
                "second %s%s\n",
                kWarmUpSeconds, sent / counted, qlonglong(dropped), qlonglong(worstRtt), double(decoded) / counted,
                qlonglong(freezes), qlonglong(blank), settledAt <= second ? qPrintable(QString::number(settledAt)) : "never",
                ended.isEmpty() ? "" : qPrintable(QStringLiteral(" (the sender ended: %1)").arg(ended)));
    std::fflush(stdout);
    summary.connected = connected;
    summary.sentMbps = sent / counted;
    summary.dropped = dropped;
    summary.worstRoundTripMs = worstRtt;
    summary.picturesPerSecond = double(decoded) / counted;
    summary.freezes = freezes;
    if (settledAt <= second)
        summary.settledAt = settledAt;
    return summary;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    if (argc >= 2 && qstrcmp(argv[1], kSenderRole) == 0)
        return runSender(argc == 3 && qstrcmp(argv[2], kFixedRate) == 0 ? WebRtcPeer::RateControl::fixed
                                                                         : WebRtcPeer::RateControl::adaptive);
    if (argc == 2 && qstrcmp(argv[1], kReceiverRole) == 0)
        return runReceiver();
    if (geteuid() != 0) {
        std::printf("bench_bottleneck needs root for its network namespaces; nothing measured\n");
        return 0;
    }
    std::printf("1920x1080 pictures changing every frame, 60 a second, for %d s over each path:\n", kSeconds);
    bool ok = true;
    std::vector<std::pair<std::string, Summary>> summaries;
    for (const Path& path : kPaths) {
        for (const bool controlled : {false, true}) {
            const Summary summary = measure(QCoreApplication::applicationFilePath(), path, controlled);
            ok = summary.connected && ok;
            summaries.emplace_back(std::string(path.name) + (controlled ? ", controlled" : ", at the ceiling"), summary);
        }
    }
    std::printf("\nAfter the first %d s:\n  %-36s %10s %8s %12s %10s %8s %8s %9s\n", kWarmUpSeconds, "path",
                "sent Mbit/s", "dropped", "worst rtt ms", "pictures/s", "freezes", "settled", "90 % at");
    // A controlled run's start: when it first carried 90 % of what the same
    // path carried at the encoder's ceiling (the run before it).
    for (size_t index = 0; index < summaries.size(); ++index) {
        const auto& [name, summary] = summaries[index];
        QString carried = QStringLiteral("-");
        if (index % 2 == 1) {
            const std::optional<double> at = summary.reached(kCarriedShare * summaries[index - 1].second.sentMbps);
            carried = at ? QStringLiteral("%1 s").arg(*at, 0, 'f', 1) : QStringLiteral("never");
        }
        std::printf("  %-36s %10.2f %8lld %12lld %10.1f %8lld %8s %9s\n", name.c_str(), summary.sentMbps,
                    qlonglong(summary.dropped), qlonglong(summary.worstRoundTripMs), summary.picturesPerSecond,
                    qlonglong(summary.freezes),
                    summary.settledAt ? qPrintable(QStringLiteral("%1 s").arg(*summary.settledAt)) : "never",
                    qPrintable(carried));
    }
    std::printf("  (goal: a controlled stream on the path with no bottleneck at 90 %% of its ceiling's rate within 2 s)\n");
    return ok ? 0 : 1;
}
