#include "media/RateController.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using Feedback = RateController::Feedback;
constexpr qint64 kMegabit = 1'000'000;
constexpr qint64 kStart = RateController::kStartBitsPerSecond;

// Receiver reports every `step` milliseconds from `from` to before `to`,
// each made by `make` from its time.
QList<Feedback> reports(qint64 from, qint64 to, qint64 step, const std::function<Feedback(qint64 at)>& make)
{
    QList<Feedback> made;
    for (qint64 at = from; at < to; at += step)
        made.append(make(at));
    return made;
}

// An encoder sending `sent` over a path that loses `loss` with a round trip of `roundTrip`.
Feedback report(qint64 at, qint64 sent, double loss = 0, std::optional<qint64> roundTrip = 20)
{
    return Feedback{at, loss, roundTrip, sent, std::nullopt, std::nullopt};
}

// Transport-wide feedback over 100 ms: what arrived of what was sent, and the
// delay that what did not arrive added to the queue in front of the receiver.
Feedback arrival(qint64 at, qint64 sent, qint64 received)
{
    const qint64 growth = (sent - received) * 100'000 / received;
    return Feedback{at, 0, std::nullopt, sent, received, growth};
}

// A bottleneck with a tail-drop queue in front of it, the way a shaped link
// or a busy relay behaves: what the sender sends above the capacity waits in
// the queue, and what does not fit in it is lost.
struct Bottleneck {
    double capacity;
    double queueLimitBits;
    qint64 baseRoundTrip = 20;
    double queuedBits = 0;
    // Since the last receiver report.
    double offeredBits = 0;
    double lostBits = 0;

    qint64 roundTrip() const { return baseRoundTrip + qint64(queuedBits / capacity * 1000); }

    // One report's span of sending at `rate`; the report as the receiver sees
    // it: a receiver report, or transport-wide feedback over the span.
    Feedback carry(qint64 at, qint64 span, qint64 rate, bool transportWide)
    {
        const double seconds = double(span) / 1000;
        const double offered = double(rate) * seconds;
        const double room = queueLimitBits - queuedBits + capacity * seconds;
        const double lost = std::max(0.0, offered - room);
        const double before = queuedBits;
        queuedBits = std::clamp(queuedBits + offered - lost - capacity * seconds, 0.0, queueLimitBits);
        const double delivered = before + offered - lost - queuedBits;
        offeredBits += offered;
        lostBits += lost;
        if (!transportWide)
            return receiverReport(at, rate);
        return Feedback{at, lost / offered, std::nullopt, rate, qint64(delivered / seconds),
                        qint64((queuedBits - before) / capacity * 1e6)};
    }

    // Loss since the last one and the round trip now.
    Feedback receiverReport(qint64 at, qint64 rate)
    {
        const double loss = offeredBits > 0 ? lostBits / offeredBits : 0;
        offeredBits = 0;
        lostBits = 0;
        return Feedback{at, loss, roundTrip(), rate, std::nullopt, std::nullopt};
    }
};

ProbeCluster::Outcome probe(double sentMbps, double arrivedMbps, double loss = 0)
{
    return {qint64(sentMbps * double(kMegabit)), qint64(arrivedMbps * double(kMegabit)), loss};
}

} // namespace

Q_DECLARE_METATYPE(ProbeCluster::Outcome)

class tst_RateController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decides_data()
    {
        QTest::addColumn<QList<Feedback>>("feedback");
        QTest::addColumn<qint64>("lowest");
        QTest::addColumn<qint64>("highest");

        // Expected targets, as shares of the start rate.
        const auto share = [](double part) { return qint64(part * double(kStart)); };
        const auto busy = [](qint64 at) { return report(at, kStart); };
        QTest::newRow("until the path first congests, a quarter a second")
            << reports(0, 5'001, 100, [](qint64 at) { return report(at, 100 * kMegabit); })
            << share(std::pow(1.25, 5) - 0.01) << share(std::pow(1.25, 5) + 0.01);
        // Congested at the start rate, down to 60 %; three seconds of growth
        // after the second's pause, far below the congested rate.
        QTest::newRow("after a congestion, 8 % a second")
            << (QList<Feedback>{report(0, kStart), report(100, kStart, 0.8)}
                + reports(1'100, 4'101, 100, [](qint64 at) { return report(at, 100 * kMegabit); }))
            << share(0.6 * std::pow(1.08, 3) - 0.01) << share(0.6 * std::pow(1.08, 3) + 0.01);
        // Back at 90 % of the rate that congested: 250 kbit/s a second.
        QTest::newRow("near the congested rate the increase is a step")
            << (QList<Feedback>{report(0, kStart), report(100, kStart, 0.2)} + reports(1'100, 3'101, 100, busy))
            << share(0.9) + 490'000 << share(0.9) + 510'000;
        QTest::newRow("increases stay within half again what is sent")
            << reports(0, 30'001, 100, busy) << share(1.5) << share(1.5);
        QTest::newRow("a still screen earns nothing above the start")
            << reports(0, 30'001, 100, [](qint64 at) { return report(at, 200'000); }) << kStart << kStart;
        QTest::newRow("heavy loss takes half the loss off")
            << QList<Feedback>{report(0, kStart), report(100, kStart, 0.2)} << share(0.9) << share(0.9);
        QTest::newRow("light loss holds")
            << reports(0, 10'001, 100, [](qint64 at) { return report(at, kStart, 0.05); }) << kStart << kStart;
        QTest::newRow("decreases wait for the last one to show")
            << QList<Feedback>{report(0, kStart), report(100, kStart, 0.2), report(200, kStart, 0.2),
                               report(599, kStart, 0.2)}
            << share(0.9) << share(0.9);
        QTest::newRow("no increase for a second after a decrease")
            << QList<Feedback>{report(0, kStart), report(100, kStart, 0.2), report(600, 4 * kStart),
                               report(1'099, 4 * kStart)}
            << share(0.9) << share(0.9);
        QTest::newRow("a growing round trip goes below what was sent")
            << QList<Feedback>{report(0, share(0.8), 0, 30), report(1000, share(0.8), 0, 95)} << share(0.68)
            << share(0.68);
        QTest::newRow("a standing queue holds the rate")
            << QList<Feedback>{report(0, kStart, 0, 20), report(1000, kStart, 0, 59), report(2000, kStart, 0, 59)}
            << kStart << kStart;
        QTest::newRow("less arriving than sent goes below what arrived")
            << reports(0, 401, 100, [](qint64 at) { return arrival(at, kStart, 3 * kStart / 4); })
            << share(0.85 * 0.75) << share(0.85 * 0.75);
        // Retransmissions or key frames above the target: what is sent must
        // come down to 85 % of what arrives, the target with it.
        QTest::newRow("sending above the target takes the target down with it")
            << QList<Feedback>{arrival(0, 5 * kStart / 4, kStart)} << share(0.85 * 0.8) << share(0.85 * 0.8);
        QTest::newRow("one decrease takes at most half")
            << reports(0, 301, 100, [](qint64 at) { return arrival(at, kStart, kStart / 10); }) << share(0.5)
            << share(0.5);
        QTest::newRow("a queue growing a little is not congestion, but no room to grow")
            << QList<Feedback>{arrival(0, kStart, kStart), arrival(100, kStart, 19 * kStart / 20)} << kStart << kStart;
        QTest::newRow("what waited comes out when less is sent")
            << (QList<Feedback>{arrival(0, kStart, kStart), arrival(100, kStart, 19 * kStart / 20),
                                arrival(200, kStart, 21 * kStart / 20)}
                + reports(300, 1'301, 100, [](qint64 at) { return arrival(at, kStart, kStart); }))
            << share(1.2) << share(1.5);
        // A queue's growth counts over the last 300 ms: growths too small to
        // matter, spread over seconds, do not add up to congestion.
        QTest::newRow("small growths far apart are no queue")
            << reports(0, 5'001, 100, [](qint64 at) { return Feedback{at, 0, std::nullopt, 100 * kMegabit, 100 * kMegabit, 900}; })
            << share(std::pow(1.25, 5) - 0.01) << share(std::pow(1.25, 5) + 0.01);
        QTest::newRow("a report of the round trip alone raises nothing")
            << reports(0, 10'001, 1'000, [](qint64 at) { return Feedback{at, std::nullopt, 20, kStart, std::nullopt, std::nullopt}; })
            << kStart << kStart;
        QTest::newRow("a round trip that shrank since the last decrease is left to drain")
            << QList<Feedback>{report(0, kStart), report(1'000, kStart, 0, 170), report(2'000, kStart, 0, 130),
                               report(3'000, kStart, 0, 120)}
            << share(0.85) << share(0.85);
        QTest::newRow("a round trip that did not shrink asks for another decrease")
            << QList<Feedback>{report(0, kStart), report(1'000, kStart, 0, 170), report(2'000, kStart, 0, 175)}
            << share(0.85 * 0.85) - 1'000 << share(0.85 * 0.85) + 1'000;
        QTest::newRow("a round trip alone shows a standing queue")
            << QList<Feedback>{report(0, kStart), Feedback{1'000, std::nullopt, 90, kStart, std::nullopt, std::nullopt}}
            << share(0.85) << share(0.85);
        QTest::newRow("a still screen's few packets are not a queue")
            << reports(0, 1'001, 100, [](qint64 at) { return arrival(at, 100'000, 50'000); }) << kStart << kStart;
        QTest::newRow("never below the floor")
            << reports(0, 60'001, 500, [](qint64 at) { return report(at, kStart, 0.5); })
            << RateController::kMinimumBitsPerSecond << RateController::kMinimumBitsPerSecond;
        QTest::newRow("never above the ceiling")
            << reports(0, 120'001, 100, [](qint64 at) { return report(at, 100 * kMegabit); })
            << RateController::kMaximumBitsPerSecond << RateController::kMaximumBitsPerSecond;
        QTest::newRow("a report not newer than the last is ignored")
            << QList<Feedback>{report(1'000, kStart), report(1'000, kStart, 0.5), report(900, kStart, 0.5)} << kStart
            << kStart;
    }

    void decides()
    {
        QFETCH(QList<Feedback>, feedback);
        QFETCH(qint64, lowest);
        QFETCH(qint64, highest);
        RateController controller;
        for (const Feedback& each : feedback)
            controller.update(each);
        QVERIFY2(controller.target() >= lowest && controller.target() <= highest,
                 qPrintable(QString::number(controller.target())));
    }

    // The encoder sends the target whenever the screen is busy; a minute
    // through a bottleneck must end near its capacity, with a short queue and
    // no loss once settled: with receiver reports every second alone, and
    // with transport-wide feedback every 100 ms between them.
    void settlesUnderABottleneck_data()
    {
        QTest::addColumn<double>("capacity");
        QTest::addColumn<bool>("transportWide");
        QTest::newRow("10 Mbit/s, receiver reports") << 10.0 * kMegabit << false;
        QTest::newRow("10 Mbit/s, transport-wide feedback too") << 10.0 * kMegabit << true;
        QTest::newRow("3 Mbit/s, receiver reports") << 3.0 * kMegabit << false;
        QTest::newRow("3 Mbit/s, transport-wide feedback too") << 3.0 * kMegabit << true;
        QTest::newRow("a path faster than the ceiling") << 60.0 * kMegabit << false;
    }

    void settlesUnderABottleneck()
    {
        QFETCH(double, capacity);
        QFETCH(bool, transportWide);
        // A queue of 100 ms, as the link's own buffer.
        Bottleneck path{capacity, capacity / 10};
        RateController controller;
        const qint64 step = transportWide ? 100 : 1'000;
        double lostAfterSettling = 0;
        qint64 longestRoundTripAfterSettling = 0;
        for (qint64 at = step; at <= 60'000; at += step) {
            const Feedback seen = path.carry(at, step, controller.target(), transportWide);
            if (at > 20'000) {
                lostAfterSettling += seen.lossFraction.value_or(0);
                longestRoundTripAfterSettling = std::max(longestRoundTripAfterSettling, path.roundTrip());
            }
            controller.update(seen);
            if (transportWide && at % 1'000 == 0)
                controller.update(path.receiverReport(at + 1, controller.target()));
        }
        const double used = double(controller.target()) / std::min(capacity, 40.0 * kMegabit);
        QVERIFY2(used > 0.6 && used <= 1.05, qPrintable(QString::number(controller.target())));
        QCOMPARE(lostAfterSettling, 0.0);
        QVERIFY2(longestRoundTripAfterSettling < path.baseRoundTrip + 100, qPrintable(QString::number(longestRoundTripAfterSettling)));
    }

    // Probe outcomes as the bench's paths gave them, in order.
    void probes_data()
    {
        QTest::addColumn<QList<ProbeCluster::Outcome>>("outcomes");
        QTest::addColumn<qint64>("lowest");
        QTest::addColumn<qint64>("highest");
        QTest::newRow("no bottleneck: the ceiling in four probes, and then all of it")
            << QList{probe(6.58, 6.57), probe(14.38, 14.38), probe(33.47, 33.47), probe(49.87, 49.65)}
            << RateController::kMaximumBitsPerSecond << RateController::kMaximumBitsPerSecond;
        QTest::newRow("10 Mbit/s: the second probe meets the bottleneck")
            << QList{probe(7.25, 7.25), probe(16.94, 9.69)} << 8 * kMegabit << qint64(9.69 * double(kMegabit));
        QTest::newRow("3 Mbit/s: the first probe meets it, below the start")
            << QList{probe(7.53, 2.76)} << 2 * kMegabit << qint64(2.76 * double(kMegabit));
        QTest::newRow("2 % random loss still carries the probe")
            << QList{probe(8.52, 8.51, 0.009), probe(19.13, 9.12, 0.014)} << 7 * kMegabit
            << qint64(9.12 * double(kMegabit));
        QTest::newRow("a probe losing more than a tenth met a bottleneck")
            << QList{probe(7.5, 7.5, 0.2)} << 6 * kMegabit << qint64(7.5 * double(kMegabit));
        QTest::newRow("retransmissions that never fill a cluster: five probes at most")
            << QList{probe(5, 5), probe(5, 5), probe(5, 5), probe(5, 5), probe(5, 5)} << 4 * kMegabit << 5 * kMegabit;
    }

    void probes()
    {
        QFETCH(QList<ProbeCluster::Outcome>, outcomes);
        QFETCH(qint64, lowest);
        QFETCH(qint64, highest);
        RateController controller;
        controller.startProbing();
        QCOMPARE(controller.probeRate(), 3 * kStart);
        qint64 lastRate = 0;
        for (const ProbeCluster::Outcome& outcome : outcomes) {
            const std::optional<qint64> rate = controller.probeRate();
            QVERIFY(rate);
            QVERIFY2(*rate > lastRate || *rate == lastRate, "probes never go down");
            QVERIFY(*rate <= RateController::kMaximumBitsPerSecond);
            lastRate = *rate;
            controller.takeProbe(1'000, outcome);
        }
        QVERIFY2(controller.target() >= lowest && controller.target() <= highest,
                 qPrintable(QString::number(controller.target())));
        QVERIFY2(!controller.probeRate(), "probing is over");
    }

    void probesOnlyAFreshPathOnce()
    {
        RateController once;
        once.startProbing();
        once.stopProbing();
        once.startProbing();
        QVERIFY(!once.probeRate());

        RateController congested;
        congested.update(report(1'000, kStart, 0.3));
        congested.startProbing();
        QVERIFY(!congested.probeRate());

        // What the path does meanwhile ends the probing.
        RateController interrupted;
        interrupted.update(report(1'000, kStart));
        interrupted.startProbing();
        QVERIFY(interrupted.probeRate());
        interrupted.update(report(1'500, kStart, 0.3));
        QVERIFY(!interrupted.probeRate());
        QVERIFY(interrupted.target() < kStart);
    }

    // From the start through a bottleneck shaped like the bench's (a queue of
    // 100 ms and a burst of 32 KB), with a probe every 200 ms while the
    // controller wants one and transport-wide feedback every 100 ms: a clean
    // path's rate within 2 s; a constrained path's target at most its
    // capacity once probing is over, and nothing lost for the next 5 s (what
    // the controller does near a capacity after that is its own, as without
    // probing).
    void probingFindsThePath_data()
    {
        QTest::addColumn<double>("capacity");
        QTest::newRow("no bottleneck") << 100.0 * kMegabit;
        QTest::newRow("10 Mbit/s") << 10.0 * kMegabit;
        QTest::newRow("3 Mbit/s") << 3.0 * kMegabit;
    }

    void probingFindsThePath()
    {
        QFETCH(double, capacity);
        constexpr qint64 kAfterProbing = 5'000;
        Bottleneck path{capacity, capacity / 10 + 32 * 1024 * 8};
        RateController controller;
        controller.update(path.carry(100, 100, controller.target(), true));
        controller.startProbing();
        qint64 at = 100;
        std::optional<qint64> probingEndedAt;
        double lostAfterProbing = 0;
        while (at < 20'000) {
            at += 100;
            if (const std::optional<qint64> rate = controller.probeRate(); rate && at % 200 == 0) {
                const Feedback carried = path.carry(at, 100, *rate, true);
                controller.takeProbe(at, probe(double(*rate) / double(kMegabit),
                                               double(*carried.receivedBitsPerSecond) / double(kMegabit),
                                               *carried.lossFraction));
                continue;
            }
            if (!probingEndedAt && !controller.probeRate()) {
                probingEndedAt = at;
                QVERIFY2(controller.target() <= qint64(capacity), qPrintable(QString::number(controller.target())));
            }
            const Feedback seen = path.carry(at, 100, controller.target(), true);
            if (probingEndedAt && at <= *probingEndedAt + kAfterProbing)
                lostAfterProbing += seen.lossFraction.value_or(0);
            controller.update(seen);
        }
        QVERIFY(probingEndedAt);
        QVERIFY2(*probingEndedAt <= 2'000, qPrintable(QString::number(*probingEndedAt)));
        QCOMPARE(lostAfterProbing, 0.0);
        if (capacity > double(RateController::kMaximumBitsPerSecond))
            QVERIFY2(controller.target() >= qint64(0.9 * double(RateController::kMaximumBitsPerSecond)),
                     qPrintable(QString::number(controller.target())));
    }

    void limiting_data()
    {
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<double>("loss");
        QTest::addColumn<bool>("limiting");
        QTest::newRow("the encoder uses the whole target") << kStart << 0.05 << true;
        QTest::newRow("a still screen sends far less") << qint64(300'000) << 0.0 << false;
        QTest::newRow("the target came down under the encoder") << 2 * kStart << 0.3 << true;
        QTest::newRow("at the ceiling the picture limits itself") << 50 * kMegabit << 0.0 << false;
    }

    void limiting()
    {
        QFETCH(qint64, sent);
        QFETCH(double, loss);
        QFETCH(bool, limiting);
        RateController controller;
        // From the start until the target no longer moves under this feedback.
        for (qint64 at = 0; at <= 60'000; at += 500)
            controller.update(report(at, sent, loss));
        QCOMPARE(controller.limiting(), limiting);
    }
};

QTEST_APPLESS_MAIN(tst_RateController)
#include "tst_RateController.moc"
