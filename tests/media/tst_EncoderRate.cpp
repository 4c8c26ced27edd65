#include "media/EncoderRate.h"

#include <QtTest>

#include <optional>

namespace {

using Report = EncoderRate::Report;
constexpr qint64 kMegabit = 1'000'000;
constexpr qint64 kStart = RateController::kStartBitsPerSecond;

// An encoder producing `encoded` bits a second while the receiver reports
// every `step` milliseconds; remembers the rate last given to the encoder.
struct Stream {
    EncoderRate rate;
    qint64 at = 0;
    qint64 bytes = 0;
    std::optional<qint64> given = rate.aim(rate.controller().target());

    void run(qint64 seconds, qint64 step, qint64 encoded, const std::function<Report(qint64 at)>& report)
    {
        for (const qint64 end = at + seconds * 1000; at < end;) {
            at += step;
            bytes += encoded / 8 * step / 1000;
            if (const std::optional<qint64> next = rate.take(report(at), bytes))
                given = next;
        }
    }
};

} // namespace

class tst_EncoderRate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Transport-wide feedback with a loss that holds the target at the start
    // rate: the encoder gets 90 % of what the target leaves after what goes
    // out beyond its own bytes, of which at most half the target is taken.
    void leavesRoomForWhatGoesOutBeyondTheEncoder_data()
    {
        QTest::addColumn<qint64>("encoded");
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("nothing beyond the encoder") << 2 * kMegabit << 2 * kMegabit << qint64(0.9 * kStart);
        QTest::newRow("retransmissions and headers")
            << 2 * kMegabit << 3 * kMegabit << qint64(0.9 * (kStart - kMegabit));
        QTest::newRow("a burst of retransmissions takes at most half")
            << 1 * kMegabit << 5 * kMegabit << qint64(0.9 * kStart / 2);
    }

    void leavesRoomForWhatGoesOutBeyondTheEncoder()
    {
        QFETCH(qint64, encoded);
        QFETCH(qint64, sent);
        QFETCH(qint64, expected);
        Stream stream;
        stream.run(10, 250, encoded, [sent](qint64 at) { return Report{at, 0.05, std::nullopt, sent, sent, 0}; });
        QCOMPARE(stream.rate.controller().target(), kStart);
        // The encoder keeps a rate within a twentieth of a new one.
        QVERIFY2(std::abs(*stream.given - expected) <= expected / 15, qPrintable(QString::number(*stream.given)));
    }

    void smallChangesStayWithTheEncoder()
    {
        EncoderRate rate;
        QCOMPARE(rate.aim(kStart), qint64(0.9 * kStart));
        QCOMPARE(rate.aim(kStart * 102 / 100), std::nullopt);
        QCOMPARE(rate.aim(kStart * 110 / 100), qint64(0.9 * kStart * 110 / 100));
    }

    // Receiver reports say nothing of what was sent: it is what the encoder
    // produced since the last one, and the target grows to half again of it.
    void receiverReportsCountWhatTheEncoderProduced()
    {
        Stream stream;
        stream.run(10, 1'000, 2 * kMegabit, [](qint64 at) {
            return Report{at, 0.0, 20, std::nullopt, std::nullopt, std::nullopt};
        });
        QCOMPARE(stream.rate.controller().target(), 3 * kMegabit);
    }
};

QTEST_APPLESS_MAIN(tst_EncoderRate)
#include "tst_EncoderRate.moc"
