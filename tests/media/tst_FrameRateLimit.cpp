/*
 * Feeds made-up frame timestamps to a limiter set to 60 frames a second with a burst of two, and
 * counts how many it admits.
 */
#include "media/FrameRateLimit.h"

#include <QtTest>

namespace {

constexpr qint64 kMillisecond = 1'000'000;

// Timestamps of `count` frames, `step` apart, each shifted by the matching
// jitter entry (repeating).
QList<qint64> frames(int count, qint64 step, const QList<qint64>& jitter = {0})
{
    QList<qint64> timestamps;
    for (int i = 0; i < count; ++i)
        timestamps.append(i * step + jitter.at(i % jitter.size()));
    return timestamps;
}

} // namespace

class tst_FrameRateLimit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void admits_data()
    {
        QTest::addColumn<QList<qint64>>("timestamps");
        QTest::addColumn<int>("admitted");

        const qint64 at60 = 1'000'000'000 / 60;
        QTest::newRow("steady 60 fps passes whole") << frames(600, at60) << 600;
        // Frame 1 comes at 20.67 ms and frame 2 at 29.33 ms, only 8.67 ms apart. A plain minimum
        // gap of 16.67 ms would drop frame 2; the burst has to absorb it.
        QTest::newRow("60 fps with 4 ms jitter passes whole")
            << frames(600, at60, {0, 4 * kMillisecond, -4 * kMillisecond, 2 * kMillisecond}) << 600;
        QTest::newRow("30 fps passes whole") << frames(300, 2 * at60) << 300;
        // 1200 frames span ten seconds, which allows 600 at 60 a second; the burst lets one more
        // through at the start.
        QTest::newRow("120 fps is halved") << frames(1200, at60 / 2) << 601;
        QTest::newRow("240 fps is quartered") << frames(2400, at60 / 4) << 601;
        // After a pause only the burst of two passes at once.
        QTest::newRow("burst after a pause") << QList<qint64>{0, 1000 * kMillisecond, 1000 * kMillisecond + 1,
                                                              1000 * kMillisecond + 2, 1000 * kMillisecond + 3}
                                             << 3;
    }

    void admits()
    {
        QFETCH(QList<qint64>, timestamps);
        QFETCH(int, admitted);
        // A new limiter for each row, so no row inherits another's burst.
        FrameRateLimit limit(60, 2);
        int passed = 0;
        for (qint64 timestamp : timestamps)
            passed += limit.admit(timestamp) ? 1 : 0;
        QCOMPARE(passed, admitted);
    }
};

QTEST_APPLESS_MAIN(tst_FrameRateLimit)
#include "tst_FrameRateLimit.moc"
