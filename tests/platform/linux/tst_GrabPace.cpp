#include "platform/linux/x11/GrabPace.h"

#include <QtTest>

#include <algorithm>
#include <optional>

using namespace std::chrono_literals;

namespace {

using Clock = GrabPace::Clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
constexpr auto kRun = 2s;
// The pace has found its rhythm by then.
constexpr auto kSettled = 200ms;

// What the capture thread did over a run, with grabs taking no time.
struct Run {
    // From a drawing to the grab that read it, the worst after kSettled.
    Milliseconds worstWait{0};
    Milliseconds shortestSpacing{1e9};
    int grabs = 0;
};

// The capture thread's steps against a client that draws every `period`,
// first at `phase` after the capture starts: a step at the due time grabs
// what was drawn since the last grab; finding nothing, the thread sleeps
// until the next drawing.
Run capture(Clock::duration period, Clock::duration phase)
{
    const Clock::time_point start{};
    GrabPace pace(kInterval, start);
    Run run;
    Clock::time_point now = start;
    Clock::time_point nextDrawing = start + phase;
    std::optional<Clock::time_point> drawnUnread;
    std::optional<Clock::time_point> lastGrab;
    while (now < start + kRun) {
        now = std::max(now, pace.due());
        for (; nextDrawing <= now; nextDrawing += period)
            drawnUnread = drawnUnread.value_or(nextDrawing);
        pace.begin(now);
        if (!drawnUnread) {
            now = nextDrawing;
            pace.changed(now);
            continue;
        }
        if (now - start >= kSettled)
            run.worstWait = std::max(run.worstWait, Milliseconds(now - *drawnUnread));
        if (lastGrab)
            run.shortestSpacing = std::min(run.shortestSpacing, Milliseconds(now - *lastGrab));
        lastGrab = now;
        drawnUnread.reset();
        ++run.grabs;
    }
    return run;
}

} // namespace

class tst_GrabPace : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void followsAClientsRhythm_data()
    {
        QTest::addColumn<int>("periodMicroseconds");
        QTest::addColumn<int>("phaseMicroseconds");
        QTest::addColumn<double>("worstWaitMilliseconds");
        QTest::addColumn<int>("grabs");

        // Whatever its phase against the capture's start, a client drawing
        // at 60 or fewer pictures a second is read as it draws.
        for (const int phase : {0, 3'000, 8'000, 12'000, 16'000})
            QTest::addRow("60 a second, drawn %d us in", phase) << 16'667 << phase << 0.0 << 120;
        QTest::newRow("30 a second") << 33'333 << 11'000 << 0.0 << 60;
        QTest::newRow("24 a second") << 41'667 << 5'000 << 0.0 << 48;
        // Faster than 60: never more than 60 grabs a second, each reading
        // the oldest drawing at most an interval late.
        QTest::newRow("120 a second") << 8'333 << 2'000 << 16.667 << 120;
    }

    void followsAClientsRhythm()
    {
        QFETCH(int, periodMicroseconds);
        QFETCH(int, phaseMicroseconds);
        QFETCH(double, worstWaitMilliseconds);
        QFETCH(int, grabs);
        const Run run = capture(std::chrono::microseconds(periodMicroseconds), std::chrono::microseconds(phaseMicroseconds));
        QVERIFY2(run.worstWait.count() <= worstWaitMilliseconds + 0.01, qPrintable(QString::number(run.worstWait.count())));
        QVERIFY2(run.shortestSpacing >= kInterval, qPrintable(QString::number(run.shortestSpacing.count())));
        QVERIFY2(std::abs(run.grabs - grabs) <= 1, qPrintable(QString::number(run.grabs)));
    }

    // Steps four intervals late (the thread was not scheduled in time) are
    // not made up for with a burst: one more may follow at once, the rest
    // keep to an interval again.
    void aLateStepBringsNoBurst()
    {
        const Clock::time_point start{};
        GrabPace pace(kInterval, start);
        pace.begin(start);
        QCOMPARE(pace.due(), start + kInterval);
        const Clock::time_point late = start + 5 * kInterval;
        pace.begin(late);
        QCOMPARE(pace.due(), late);
        pace.begin(late);
        QCOMPARE(pace.due(), late + kInterval);
        pace.begin(pace.due());
        QCOMPARE(pace.due(), late + 2 * kInterval);
    }
};

QTEST_APPLESS_MAIN(tst_GrabPace)
#include "tst_GrabPace.moc"
