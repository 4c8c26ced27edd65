// Runs against a real headless GNOME desktop: tests/integration/with-mutter
// starts a private mutter (one 640x480 virtual monitor) with its own session
// bus and PipeWire for this program. Wayland clients of the test draw on it
// and log what reaches them; the host's GNOME services capture and post.
#include "platform/AccessibilityTrust.h"
#include "platform/CaptureService.h"
#include "platform/DisplayLayout.h"
#include "platform/EventPoster.h"
#include "platform/linux/ConnectorDisplayID.h"
#include "platform/linux/gnome/GnomeDesktop.h"
#include "platform/linux/gnome/MutterMonitors.h"
#include "support/CaptureRecorder.h"
#include "support/DesktopTestClient.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

using namespace DesktopTest;

namespace {

// Upper limit for each wait, not a pause: a wait ends as soon as its condition holds.
constexpr int kWaitMs = 30000;
// Has to match the virtual monitor that with-mutter creates, since the tests compare display
// bounds and picture sizes with it exactly.
constexpr QSize kMonitor{640, 480};

// Looked up at each use and not kept, because a restarted mutter is another process with another
// id.
qint64 mutterPid()
{
    return pidFrom("TESSAL_MUTTER_PIDFILE");
}

} // namespace

// The tests share one GnomeDesktop and run in the order they are declared. The early ones need a
// healthy compositor; the later ones stop it, kill and restart it, and at last kill PipeWire, so a
// new test that needs a working desktop belongs before those.
class TestGnomeDesktop : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<GnomeDesktop> m_desktop;
    // Filled by loadDisplay() and dereferenced unchecked in the tests. Qt Test skips them all when
    // initTestCase() fails, so they never meet it empty.
    std::optional<CaptureDisplay> m_display;

    // The answer comes through a callback, so the outer optional tells "no answer yet" from an
    // answer that is an error. The wait runs the event loop meanwhile.
    void loadDisplay()
    {
        std::optional<Result<QList<CaptureDisplay>>> loaded;
        m_desktop->capture().loadDisplays([&](const Result<QList<CaptureDisplay>>& displays) { loaded = displays; });
        QTRY_VERIFY_WITH_TIMEOUT(loaded.has_value(), kWaitMs);
        // The message may be built even when the check passes, so error() is only asked of a
        // failed result.
        QVERIFY2(loaded->ok(), qPrintable(loaded->ok() ? QString() : loaded->error().description()));
        // Also keeps first() below from meeting an empty list.
        QCOMPARE(loaded->value().size(), 1);
        m_display = loaded->value().first();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first so that a run outside the wrapper ends before it touches the session bus of
        // the user's own desktop.
        QVERIFY2(!qEnvironmentVariableIsEmpty("TESSAL_MUTTER_PIDFILE"), "run under tests/integration/with-mutter");
        QVERIFY(GnomeDesktop::mutterOnSessionBus());
        auto opened = GnomeDesktop::open();
        QVERIFY(opened.ok());
        m_desktop = std::move(opened).value();
        loadDisplay();
    }

    void cleanupTestCase() { m_desktop.reset(); }

    void listsTheVirtualMonitor()
    {
        // The id follows from the connector's name alone, so the test can compute the expected
        // value itself.
        QCOMPARE(m_display->id, connectorDisplayID(QStringLiteral("Meta-0")));
        QCOMPARE(m_display->width, kMonitor.width());
        QCOMPARE(m_display->height, kMonitor.height());
        // At scale 1.0 a point is a pixel, which is why the bounds below are also 640x480.
        QCOMPARE(m_display->pointPixelScale, 1.0);
        QCOMPARE(m_desktop->displays().activeDisplayBounds(m_display->id), QRectF(QPointF(0, 0), kMonitor));
        // Only one display is listed, so the next id belongs to none and must give no bounds, not
        // an empty rectangle.
        QCOMPARE(m_desktop->displays().activeDisplayBounds(m_display->id + 1), std::nullopt);
    }

    void permissionsAreGranted()
    {
        QVERIFY(m_desktop->capture().screenRecordingAllowed());
        QVERIFY(m_desktop->accessibility().isTrusted());
    }

    void clientPictureArrivesInItsColours()
    {
        Client painter(QStringLiteral("gst-launch-1.0"), redPainterArguments(kMonitor, true));
        CaptureRecorder capture;
        capture.start(m_desktop->capture(), *m_display);
        const QPoint centre(kMonitor.width() / 2, kMonitor.height() / 2);
        // Polls the newest picture, at 320,240, because early ones may show the desktop before the
        // painter's window is up. last() is tested first since no picture may have come yet.
        const bool red = QTest::qWaitFor([&] { return capture.last() && near(sampleAt(*capture.last(), centre), kRed); },
                                         kWaitMs);
        QVERIFY2(red, painter.output().constData());
        QCOMPARE(capture.last()->width(), kMonitor.width());
        QCOMPARE(capture.last()->height(), kMonitor.height());
        capture.stop();
    }

    void stillScreenSendsNothingAndThePointerLands()
    {
        checkStillScreenAndCursor(m_desktop->capture(), m_desktop->poster(), *m_display);
        // A failed check inside the helper returns only from the helper, so the test has to stop
        // itself here.
        if (QTest::currentTestFailed())
            return;
        // Without a running capture there is no session to post to.
        QVERIFY(!m_desktop->poster().post({pointerMove({100, 100})}));
    }

    void keysAndTextReachTheFocusedClient()
    {
        // Line-buffered: wev writes to a pipe here.
        Client viewer(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("wev")});
        // The capture's pictures are not looked at; it runs because the poster needs its session.
        CaptureRecorder capture;
        capture.start(m_desktop->capture(), *m_display);
        // wev prints its keyboard's events once its window has the focus.
        QVERIFY2(QTest::qWaitFor([&] { return viewer.output().contains("wl_keyboard] enter"); }, kWaitMs),
                 viewer.output().right(2000).constData());
        using Type = InputEvent::Type;
        // Key code 0 without text must type the key itself, 'a'. With a text, as in the next line,
        // the same code must type that text instead.
        QVERIFY(m_desktop->poster().post({key(Type::keyDown, 0), key(Type::keyUp, 0)}));
        QVERIFY(m_desktop->poster().post({key(Type::keyDown, 0, QStringLiteral("Hi!")), key(Type::keyUp, 0, QStringLiteral("Hi!"))}));
        for (const char* typed : {"utf8: 'a'", "utf8: 'H'", "utf8: 'i'", "utf8: '!'"}) {
            QVERIFY2(QTest::qWaitFor([&] { return viewer.output().contains(typed); }, kWaitMs),
                     qPrintable(QStringLiteral("%1 missing in:\n%2").arg(QString::fromUtf8(typed), QString::fromUtf8(viewer.output().right(3000)))));
        }
        // A control character has no keysym: the whole text is refused.
        QVERIFY(!m_desktop->poster().post({key(Type::keyDown, 0, QStringLiteral("b\x01"))}));
        capture.stop();
    }

    // A start that never gets its stream ends with a text in bounded time.
    void captureStartOnAHungDesktopIsBounded()
    {
        const qint64 pid = mutterPid();
        // kill() with 0 or a negative id would signal a whole group of processes.
        QVERIFY(pid > 0);
        // A stopped mutter keeps its bus connection but answers nothing, so no disconnect reports
        // the trouble and only a time limit can end the start.
        QVERIFY(kill(pid_t(pid), SIGSTOP) == 0);
        // A failing check returns early; the guard still resumes mutter, which the next test
        // needs.
        const auto resume = qScopeGuard([pid] { kill(pid_t(pid), SIGCONT); });
        CaptureStreamConfiguration configuration;
        configuration.width = kMonitor.width();
        configuration.height = kMonitor.height();
        const std::shared_ptr<CaptureStream> stream = m_desktop->capture().createStream(*m_display, configuration).value();
        std::optional<Result<void>> started;
        QElapsedTimer clock;
        clock.start();
        stream->start([&started](const Result<void>& result) { started = result; });
        QTRY_VERIFY_WITH_TIMEOUT(started.has_value(), kWaitMs);
        QVERIFY(!started->ok());
        // Stricter than the wait above on purpose: a start that fails after 20 seconds passes the
        // wait, then fails here with its time shown.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(started->error().description().startsWith(QStringLiteral("The desktop ")));
    }

    // mutter killed during a capture ends it with its text; once mutter is
    // back, a new capture works on the same services.
    void compositorGoneEndsTheCaptureAndANewOneWorks()
    {
        CaptureRecorder capture;
        capture.start(m_desktop->capture(), *m_display);
        QVERIFY(kill(pid_t(mutterPid()), SIGKILL) == 0);
        // Nobody called stop(), so the end has to come from the capture itself.
        QTRY_VERIFY_WITH_TIMEOUT(capture.stopped.has_value(), kWaitMs);
        QVERIFY2(capture.stopped->startsWith(QStringLiteral("The ")), qPrintable(*capture.stopped));
        QVERIFY(!m_desktop->poster().post({pointerMove({10, 10})}));

        // Blocks until the command has finished; 0 means it succeeded.
        QCOMPARE(QProcess::execute(qEnvironmentVariable("TESSAL_WITH_MUTTER"), {QStringLiteral("start-compositor")}),
                 0);
        // Asks the same GnomeDesktop again, so the display comes from the new mutter.
        loadDisplay();
        CaptureRecorder again;
        again.start(m_desktop->capture(), *m_display);
        // Accepted again because the new capture brought a session, unlike the post refused above.
        QVERIFY(m_desktop->poster().post({pointerMove({200, 200})}));
        QVERIFY(again.next());
        again.stop();
    }

    // Last: PipeWire does not come back. The capture ends with a text.
    void pipeWireGoneEndsTheCapture()
    {
        CaptureRecorder capture;
        capture.start(m_desktop->capture(), *m_display);
        const qint64 pipewire = pidFrom("TESSAL_PIPEWIRE_PIDFILE");
        QVERIFY(pipewire > 0);
        QVERIFY(kill(pid_t(pipewire), SIGKILL) == 0);
        // mutter is still running here, so the loss of PipeWire alone must end the capture.
        QTRY_VERIFY_WITH_TIMEOUT(capture.stopped.has_value(), kWaitMs);
        QVERIFY2(capture.stopped->startsWith(QStringLiteral("The ")), qPrintable(*capture.stopped));
    }
};

// Creates a QCoreApplication: the waits get their event loop, and the test program needs no
// display connection of its own.
QTEST_GUILESS_MAIN(TestGnomeDesktop)
#include "tst_GnomeDesktop.moc"
