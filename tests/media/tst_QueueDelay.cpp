#include "media/QueueDelay.h"
#include "media/RateController.h"

#include <QtTest>

#include <algorithm>

namespace {

constexpr qint64 kMillisecond = 1'000'000;
constexpr qint64 kPacketBytes = 1'200;
constexpr qint64 kMegabit = 1'000'000;

struct Stall {
    qint64 from = 0;
    qint64 milliseconds = 0;
};

// A video sender at 60 pictures a second over a path, seen through the
// receiver's feedback every 50 ms.
struct Stream {
    // Bits per second the sender sends, and the path's capacity (its queue
    // never overflows here).
    double rate = 20.0 * kMegabit;
    double capacity = 100.0 * kMegabit;
    // Times the sender waited to be scheduled between stamping a packet and
    // sending it, or the receiver between its arrival and stamping it.
    QList<Stall> senderStalls;
    QList<Stall> receiverStalls;

    static Stream through(double rate, double capacity)
    {
        Stream stream;
        stream.rate = rate;
        stream.capacity = capacity;
        return stream;
    }

    static qint64 after(const QList<Stall>& stalls, qint64 at)
    {
        for (const Stall& stall : stalls) {
            if (at >= stall.from * kMillisecond && at < (stall.from + stall.milliseconds) * kMillisecond)
                return (stall.from + stall.milliseconds) * kMillisecond;
        }
        return at;
    }

    // Feedback after feedback for `seconds`: each the packets sent over its 50 ms.
    QList<std::vector<ReportedPacket>> feedback(int seconds) const
    {
        QList<std::vector<ReportedPacket>> made;
        const auto perPicture = qint64(rate / 60 / 8 / kPacketBytes);
        double pathFree = 0;
        for (qint64 picture = 0; picture < seconds * 60; ++picture) {
            const qint64 stamped = picture * 1'000'000'000 / 60;
            const auto batch = size_t(stamped / (50 * kMillisecond));
            while (size_t(made.size()) <= batch)
                made.append(std::vector<ReportedPacket>());
            for (qint64 packet = 0; packet < perPicture; ++packet) {
                const double leaves = std::max(double(after(senderStalls, stamped)), pathFree);
                pathFree = leaves + double(kPacketBytes) * 8 / capacity * 1e9;
                const qint64 arrives = after(receiverStalls, qint64(pathFree) + 20 * kMillisecond);
                made[qsizetype(batch)].push_back({stamped, arrives, kPacketBytes});
            }
        }
        return made;
    }
};

} // namespace

Q_DECLARE_METATYPE(Stream)

class tst_QueueDelay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The growth over the whole run, and the most it grew over any 300 ms
    // (what the rate controller judges).
    void tellsAQueueFromWaitsForTheScheduler_data()
    {
        QTest::addColumn<Stream>("stream");
        QTest::addColumn<qint64>("lowestTotal");
        QTest::addColumn<qint64>("highestTotal");
        QTest::addColumn<bool>("queueing");

        QTest::newRow("a clear path") << Stream{} << qint64(-1'000) << qint64(1'000) << false;
        Stream sender;
        Stream receiver;
        for (qint64 at = 100; at < 5'000; at += 250) {
            sender.senderStalls.append({at, 30});
            receiver.receiverStalls.append({at + 50, 40});
        }
        QTest::newRow("the sender waits 30 ms four times a second") << sender << qint64(-1'000) << qint64(1'000)
                                                                    << false;
        QTest::newRow("the receiver waits 40 ms four times a second") << receiver << qint64(-1'000) << qint64(1'000)
                                                                      << false;
        // 20 Mbit/s (19.6 in whole packets) into 16: what the path does not
        // carry waits, about 220 ms of queue a second.
        Stream queue = Stream::through(20.0 * kMegabit, 16.0 * kMegabit);
        QTest::newRow("a queue grows") << queue << qint64(1'000'000) << qint64(1'200'000) << true;
        queue.senderStalls = sender.senderStalls;
        QTest::newRow("a queue grows while the sender waits too")
            << queue << qint64(1'000'000) << qint64(1'200'000) << true;
    }

    void tellsAQueueFromWaitsForTheScheduler()
    {
        QFETCH(Stream, stream);
        QFETCH(qint64, lowestTotal);
        QFETCH(qint64, highestTotal);
        QFETCH(bool, queueing);
        QueueDelay delay;
        qint64 total = 0;
        qint64 most = std::numeric_limits<qint64>::min();
        QList<qint64> growths;
        for (const std::vector<ReportedPacket>& packets : stream.feedback(5)) {
            growths.append(delay.take(packets).value_or(0));
            total += growths.last();
            // Six feedbacks are 300 ms.
            qint64 recent = 0;
            for (qsizetype each = std::max<qsizetype>(growths.size() - 6, 0); each < growths.size(); ++each)
                recent += growths.at(each);
            most = std::max(most, recent);
        }
        QVERIFY2(total >= lowestTotal && total <= highestTotal, qPrintable(QString::number(total)));
        // 75 ms of queue in 300 ms, or nothing beyond the receiver's clock's steps.
        QVERIFY2(queueing ? most >= 60'000 : most <= 1'000, qPrintable(QString::number(most)));
        // The queue standing at the end: over a second of it, or only the
        // last picture's packets leaving one after another (3.2 ms).
        QVERIFY(delay.standing());
        QVERIFY2(queueing ? *delay.standing() >= 1'000'000 : *delay.standing() <= 5'000,
                 qPrintable(QString::number(*delay.standing())));
    }

    // What the rate controller makes of it: a busy machine's waits leave the
    // rate of a clear path alone; a queue takes it below what arrives.
    void theRateStaysOnABusyMachine()
    {
        Stream busy;
        for (qint64 at = 100; at < 10'000; at += 170) {
            busy.senderStalls.append({at, 25});
            busy.receiverStalls.append({at + 80, 35});
        }
        const auto run = [](const Stream& stream) {
            RateController controller;
            QueueDelay delay;
            qint64 lowest = controller.target();
            qint64 at = 0;
            for (const std::vector<ReportedPacket>& packets : stream.feedback(10)) {
                at += 50;
                RateController::Feedback feedback;
                feedback.at = at;
                feedback.lossFraction = 0;
                feedback.sentBitsPerSecond = qint64(stream.rate);
                feedback.receivedBitsPerSecond = qint64(std::min(stream.rate, stream.capacity));
                feedback.delayGrowthMicroseconds = delay.take(packets);
                controller.update(feedback);
                lowest = std::min(lowest, controller.target());
            }
            return lowest;
        };
        QCOMPARE(run(busy), RateController::kStartBitsPerSecond);
        QVERIFY(run(Stream::through(20.0 * kMegabit, 2.0 * kMegabit)) < RateController::kStartBitsPerSecond);
    }
};

QTEST_APPLESS_MAIN(tst_QueueDelay)
#include "tst_QueueDelay.moc"
