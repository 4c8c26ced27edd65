#include "platform/linux/x11/CaptureLoop.h"

#include <QtTest>

#include <algorithm>
#include <optional>
#include <utility>

using namespace std::chrono_literals;

namespace {

using Clock = GrabPace::Clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using Action = X11ScreenGrabber::Step::Action;

constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
constexpr auto kRun = 2s;
// The pace has found its rhythm by then.
constexpr auto kSettled = 200ms;

X11ScreenGrabber::Step stepOf(Action action, const QString& failure = {})
{
    X11ScreenGrabber::Step step;
    step.action = action;
    step.failure = failure;
    return step;
}

// The capture loop against a client that draws every `period`, first at
// `phase` after the capture starts, on a simulated clock where grabs take no
// time: a grab reads what was drawn since the last one; finding nothing it
// reports the screen idle once, and the wait for a change lasts until the
// next drawing.
class DrawingClient final : public CaptureLoop::Thread {
public:
    DrawingClient(Clock::duration period, Clock::duration phase) : m_period(period), m_nextDrawing(kStart + phase) {}

    // From a drawing to the grab that read it, the worst after kSettled.
    Milliseconds worstWait{0};
    Milliseconds shortestSpacing{1e9};
    int grabs = 0;

    Clock::time_point now() const override { return m_now; }

    bool quitBefore(Clock::time_point deadline) override
    {
        m_now = std::max(m_now, deadline);
        return m_now >= kStart + kRun;
    }

    X11ScreenGrabber::Step grab() override
    {
        for (; m_nextDrawing <= m_now; m_nextDrawing += m_period)
            m_drawnUnread = m_drawnUnread.value_or(m_nextDrawing);
        if (!m_drawnUnread)
            return stepOf(std::exchange(m_idleReported, true) ? Action::unchanged : Action::reportIdle);
        if (m_now - kStart >= kSettled)
            worstWait = std::max(worstWait, Milliseconds(m_now - *m_drawnUnread));
        if (m_lastGrab)
            shortestSpacing = std::min(shortestSpacing, Milliseconds(m_now - *m_lastGrab));
        m_lastGrab = m_now;
        m_drawnUnread.reset();
        m_idleReported = false;
        ++grabs;
        return stepOf(Action::deliverFrame);
    }

    void deliver(X11ScreenGrabber::Step) override {}

    Result<void> waitForChange() override
    {
        m_now = std::max(m_now, m_nextDrawing);
        return {};
    }

private:
    static constexpr Clock::time_point kStart{};
    const Clock::duration m_period;
    Clock::time_point m_now = kStart;
    Clock::time_point m_nextDrawing;
    std::optional<Clock::time_point> m_drawnUnread;
    std::optional<Clock::time_point> m_lastGrab;
    bool m_idleReported = false;
};

// The loop against a grabber that gives the same step every time, on a
// simulated clock that stands still unless the loop waits for its due time.
class SameStep final : public CaptureLoop::Thread {
public:
    SameStep(X11ScreenGrabber::Step step, int stepsBeforeQuit, std::optional<QString> waitFailure)
        : m_step(std::move(step)), m_stepsBeforeQuit(stepsBeforeQuit), m_waitFailure(std::move(waitFailure))
    {
    }

    QList<Clock::time_point> grabbedAt;
    QList<Action> delivered;
    int waits = 0;

    Clock::time_point now() const override { return m_now; }

    bool quitBefore(Clock::time_point deadline) override
    {
        m_now = std::max(m_now, deadline);
        return grabbedAt.size() >= m_stepsBeforeQuit;
    }

    X11ScreenGrabber::Step grab() override
    {
        grabbedAt.append(m_now);
        return m_step;
    }

    void deliver(X11ScreenGrabber::Step step) override { delivered.append(step.action); }

    Result<void> waitForChange() override
    {
        ++waits;
        if (m_waitFailure)
            return TessalError{*m_waitFailure};
        return {};
    }

private:
    const X11ScreenGrabber::Step m_step;
    const int m_stepsBeforeQuit;
    const std::optional<QString> m_waitFailure;
    Clock::time_point m_now{};
};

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
        DrawingClient client{std::chrono::microseconds(periodMicroseconds), std::chrono::microseconds(phaseMicroseconds)};
        QCOMPARE(CaptureLoop::run(client, kInterval), std::nullopt);
        QVERIFY2(client.worstWait.count() <= worstWaitMilliseconds + 0.01, qPrintable(QString::number(client.worstWait.count())));
        QVERIFY2(client.shortestSpacing >= kInterval, qPrintable(QString::number(client.shortestSpacing.count())));
        QVERIFY2(std::abs(client.grabs - grabs) <= 1, qPrintable(QString::number(client.grabs)));
    }

    // What each kind of step leads to: pictures and the first still step are
    // handed on, a still screen is slept through, a busy grabber is tried
    // again an interval later without sleeping, and the loop ends on a quit,
    // a grabber that cannot go on or a server that went away while still.
    void eachStepLeadsOn_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("stepsBeforeQuit");
        QTest::addColumn<bool>("waitFails");
        QTest::addColumn<int>("grabs");
        QTest::addColumn<int>("deliveries");
        QTest::addColumn<int>("waits");
        QTest::addColumn<QString>("failure");

        const QString gone = QStringLiteral("The X server went away.");
        QTest::newRow("quit before a grab") << int(Action::deliverFrame) << 0 << false << 0 << 0 << 0 << QString();
        QTest::newRow("pictures") << int(Action::deliverFrame) << 3 << false << 3 << 3 << 0 << QString();
        QTest::newRow("idle") << int(Action::reportIdle) << 3 << false << 3 << 3 << 3 << QString();
        QTest::newRow("unchanged") << int(Action::unchanged) << 3 << false << 3 << 0 << 3 << QString();
        QTest::newRow("busy") << int(Action::busy) << 3 << false << 3 << 0 << 0 << QString();
        QTest::newRow("grabber stops") << int(Action::stop) << 3 << false << 1 << 0 << 0 << gone;
        QTest::newRow("server gone while still") << int(Action::unchanged) << 3 << true << 1 << 0 << 1 << gone;
    }

    void eachStepLeadsOn()
    {
        QFETCH(int, action);
        QFETCH(int, stepsBeforeQuit);
        QFETCH(bool, waitFails);
        QFETCH(int, grabs);
        QFETCH(int, deliveries);
        QFETCH(int, waits);
        QFETCH(QString, failure);
        const Action stepAction = Action(action);
        SameStep grabber(stepOf(stepAction, stepAction == Action::stop ? failure : QString()), stepsBeforeQuit,
                         waitFails ? std::optional<QString>(failure) : std::nullopt);
        const std::optional<QString> ended = CaptureLoop::run(grabber, kInterval);
        QCOMPARE(ended, failure.isEmpty() ? std::nullopt : std::optional<QString>(failure));
        QCOMPARE(grabber.grabbedAt.size(), grabs);
        QCOMPARE(grabber.delivered, QList<Action>(deliveries, stepAction));
        QCOMPARE(grabber.waits, waits);
        // The simulated clock stands still, so only the pace spaces the
        // grabs: an interval apart, but the change that ends a still spell
        // is read the moment it wakes the loop.
        const bool still = stepAction == Action::reportIdle || stepAction == Action::unchanged;
        const Clock::duration spacing = still ? Clock::duration::zero() : Clock::duration(kInterval);
        for (qsizetype i = 1; i < grabber.grabbedAt.size(); ++i)
            QCOMPARE(grabber.grabbedAt.at(i) - grabber.grabbedAt.at(i - 1), spacing);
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
