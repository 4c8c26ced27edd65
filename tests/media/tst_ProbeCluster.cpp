#include "media/ProbeCluster.h"

#include <QtTest>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 kMegabit = 1'000'000;
constexpr qint64 kPacketBytes = 1'200;
// The window of the probe, in nanoseconds.
constexpr qint64 kFrom = 5'000'000'000;
constexpr qint64 kUntil = kFrom + 100'000'000;

struct Path {
    // Bits per second through the bottleneck; 0 for none.
    double capacity = 0;
    // What the bottleneck lets through at once (a token bucket's burst).
    double burstBytes = 0;
    // Every `lossEvery`-th packet is lost; 0 for none.
    int lossEvery = 0;
    // The receiver's clock counts in this many nanoseconds.
    qint64 clockStep = 1;
};

// Packets sent evenly at `rate` over the window and one after it, as the
// receiver reports them after `path`.
std::vector<ReportedPacket> sendThrough(const Path& path, double rate)
{
    std::vector<ReportedPacket> packets;
    const auto interval = qint64(double(kPacketBytes) * 8 / rate * 1e9);
    double tokens = path.burstBytes;
    double leaves = 0;
    double lastRefill = double(kFrom);
    int index = 0;
    for (qint64 sent = kFrom; sent <= kUntil + interval; sent += interval, ++index) {
        ReportedPacket packet{sent, std::nullopt, kPacketBytes};
        leaves = std::max(leaves, double(sent));
        if (path.capacity > 0) {
            tokens = std::min(path.burstBytes, tokens + (leaves - lastRefill) * path.capacity / 8 / 1e9);
            lastRefill = leaves;
            if (tokens < kPacketBytes) {
                leaves += (kPacketBytes - tokens) * 8 / path.capacity * 1e9;
                tokens = kPacketBytes;
                lastRefill = leaves;
            }
            tokens -= kPacketBytes;
        }
        if (path.lossEvery == 0 || (index + 1) % path.lossEvery != 0) {
            // 20 ms away, on the receiver's clock with its own origin.
            const auto arrives = qint64(leaves) + 20'000'000 - kFrom / 2;
            packet.arrivedAt = arrives / path.clockStep * path.clockStep;
        }
        packets.push_back(packet);
    }
    return packets;
}

} // namespace

class tst_ProbeCluster : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void judgesTheRateThePathCarried_data()
    {
        QTest::addColumn<Path>("path");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("arrived");
        QTest::addColumn<double>("loss");
        QTest::addColumn<double>("tolerance");

        QTest::newRow("a path faster than the probe carries it") << Path{} << 20.0 * kMegabit << 20.0 * kMegabit << 0.0 << 0.05;
        QTest::newRow("a bottleneck spreads it to its own rate")
            << Path{10.0 * kMegabit, kPacketBytes} << 20.0 * kMegabit << 10.0 * kMegabit << 0.0 << 0.05;
        // The bucket lets the first 32 KB through at once: the cluster as a
        // whole would seem to arrive at 5 Mbit/s, its later half a little
        // above 3 while the last of the bucket runs out.
        QTest::newRow("a burst allowance does not hide a slow bottleneck")
            << Path{3.0 * kMegabit, 32'768} << 7.5 * kMegabit << 3.0 * kMegabit << 0.0 << 0.1;
        QTest::newRow("a bottleneck above the probe's rate carries it")
            << Path{30.0 * kMegabit, 32'768} << 20.0 * kMegabit << 20.0 * kMegabit << 0.0 << 0.05;
        QTest::newRow("the receiver's quarter-millisecond clock")
            << Path{0, 0, 0, 250'000} << 40.0 * kMegabit << 40.0 * kMegabit << 0.0 << 0.05;
        QTest::newRow("what was lost is told, and what arrived judged")
            << Path{10.0 * kMegabit, kPacketBytes, 10} << 20.0 * kMegabit << 9.0 * kMegabit << 0.1 << 0.05;
    }

    void judgesTheRateThePathCarried()
    {
        QFETCH(Path, path);
        QFETCH(double, rate);
        QFETCH(double, arrived);
        QFETCH(double, loss);
        QFETCH(double, tolerance);
        ProbeCluster cluster(kFrom, kUntil);
        cluster.take(sendThrough(path, rate));
        QVERIFY(cluster.complete());
        const std::optional<ProbeCluster::Outcome> outcome = cluster.outcome();
        QVERIFY(outcome);
        QVERIFY2(std::abs(double(outcome->sentBitsPerSecond) / rate - 1) < 0.05,
                 qPrintable(QString::number(outcome->sentBitsPerSecond)));
        QVERIFY2(std::abs(double(outcome->arrivedBitsPerSecond) / arrived - 1) < tolerance,
                 qPrintable(QString::number(outcome->arrivedBitsPerSecond)));
        QVERIFY2(std::abs(outcome->lossFraction - loss) < 0.02, qPrintable(QString::number(outcome->lossFraction)));
    }

    // Feedback comes in pieces: the cluster is judged only when a packet
    // sent after it is reported, and only on its own packets.
    void waitsForTheWholeWindow()
    {
        std::vector<ReportedPacket> packets = sendThrough(Path{10.0 * kMegabit, kPacketBytes}, 20.0 * kMegabit);
        ProbeCluster cluster(kFrom, kUntil);
        // Packets from before the window, sent fast, must not count.
        cluster.take({{kFrom - 2'000'000, kFrom, kPacketBytes}, {kFrom - 1'000'000, kFrom, kPacketBytes}});
        const auto last = packets.back();
        packets.pop_back();
        const auto middle = packets.begin() + qsizetype(packets.size() / 2);
        cluster.take({packets.begin(), middle});
        cluster.take({middle, packets.end()});
        QVERIFY(!cluster.complete());
        QVERIFY(!cluster.outcome());
        cluster.take({last});
        QVERIFY(cluster.complete());
        const std::optional<ProbeCluster::Outcome> outcome = cluster.outcome();
        QVERIFY(outcome);
        QVERIFY2(std::abs(double(outcome->arrivedBitsPerSecond) / (10.0 * kMegabit) - 1) < 0.05,
                 qPrintable(QString::number(outcome->arrivedBitsPerSecond)));
    }

    void tooFewPacketsTellNothing()
    {
        ProbeCluster cluster(kFrom, kUntil);
        std::vector<ReportedPacket> packets;
        for (qint64 each = 0; each < 9; ++each)
            packets.push_back({kFrom + each * 1'000'000, each * 1'000'000, kPacketBytes});
        packets.push_back({kUntil + 1, kUntil, kPacketBytes});
        cluster.take(packets);
        QVERIFY(cluster.complete());
        QVERIFY(!cluster.outcome());

        // Nearly all lost: the loss is told, with no rate.
        ProbeCluster lost(kFrom, kUntil);
        for (ReportedPacket& packet : packets)
            packet.arrivedAt.reset();
        for (qint64 each = 0; each < 20; ++each)
            packets.push_back({kFrom + each * 100'000, std::nullopt, kPacketBytes});
        lost.take(packets);
        const std::optional<ProbeCluster::Outcome> outcome = lost.outcome();
        QVERIFY(outcome);
        QCOMPARE(outcome->lossFraction, 1.0);
        QCOMPARE(outcome->arrivedBitsPerSecond, 0);
    }
};

QTEST_APPLESS_MAIN(tst_ProbeCluster)
#include "tst_ProbeCluster.moc"
