// Runs against a real headless wlroots desktop: tests/integration/with-sway
// starts a private sway (one 640x480 output, software rendering) for this
// program. Wayland clients of the test draw on it and log what reaches them;
// the host's wlroots services capture and post.
#include "platform/AccessibilityTrust.h"
#include "platform/CaptureService.h"
#include "platform/DisplayLayout.h"
#include "platform/EventPoster.h"
#include "platform/linux/ConnectorDisplayID.h"
#include "platform/linux/wlroots/WlrootsDesktop.h"
#include "support/CaptureRecorder.h"
#include "support/DesktopTestClient.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <memory>

using namespace DesktopTest;
using Type = InputEvent::Type;

namespace {

constexpr int kWaitMs = 30000;
constexpr QSize kOutput{640, 480};

qint64 swayPid()
{
    return pidFrom("TESSAL_SWAY_PIDFILE");
}

int swaymsg(const QStringList& command)
{
    return QProcess::execute(QStringLiteral("swaymsg"), command);
}

QString failureText(const std::optional<Result<void>>& result)
{
    return result && !result->ok() ? result->error().description() : QString();
}

} // namespace

class TestWlrootsDesktop : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<WlrootsDesktop> m_desktop;
    std::optional<CaptureDisplay> m_display;

    QList<CaptureDisplay> loadDisplays()
    {
        std::optional<Result<QList<CaptureDisplay>>> loaded;
        m_desktop->capture().loadDisplays([&](const Result<QList<CaptureDisplay>>& displays) { loaded = displays; });
        if (!QTest::qWaitFor([&] { return loaded.has_value(); }, kWaitMs) || !loaded->ok())
            return {};
        return loaded->value();
    }

    // A client that logs what reaches its window, once it has the keyboard's focus.
    std::unique_ptr<Client> focusedViewer()
    {
        // Line-buffered: wev writes to a pipe here.
        auto viewer = std::make_unique<Client>(QStringLiteral("stdbuf"), QStringList{QStringLiteral("-oL"), QStringLiteral("wev")});
        if (!QTest::qWaitFor([&] { return viewer->output().contains("wl_keyboard] enter"); }, kWaitMs))
            qWarning("%s", viewer->output().right(2000).constData());
        return viewer;
    }

    static bool logged(Client& viewer, const QByteArray& line)
    {
        const bool seen = QTest::qWaitFor([&] { return viewer.output().contains(line); }, kWaitMs);
        if (!seen)
            qWarning("%s missing in:\n%s", line.constData(), viewer.output().right(3000).constData());
        return seen;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TESSAL_SWAY_PIDFILE"), "run under tests/integration/with-sway");
        QVERIFY(WlrootsDesktop::screencopyOffered());
        auto opened = WlrootsDesktop::open();
        QVERIFY(opened.ok());
        m_desktop = std::move(opened).value();
        const QList<CaptureDisplay> displays = loadDisplays();
        QCOMPARE(displays.size(), 1);
        m_display = displays.first();
    }

    void cleanupTestCase() { m_desktop.reset(); }

    void listsTheOutput()
    {
        QCOMPARE(m_display->id, connectorDisplayID(QStringLiteral("HEADLESS-1")));
        QCOMPARE(m_display->width, kOutput.width());
        QCOMPARE(m_display->height, kOutput.height());
        QCOMPARE(m_display->pointPixelScale, 1.0);
        QCOMPARE(m_desktop->displays().activeDisplayBounds(m_display->id), QRectF(QPointF(0, 0), kOutput));
        QCOMPARE(m_desktop->displays().activeDisplayBounds(m_display->id + 1), std::nullopt);
    }

    void permissionsAreGranted()
    {
        QVERIFY(m_desktop->capture().screenRecordingAllowed());
        QVERIFY(m_desktop->accessibility().isTrusted());
    }

    void clientPictureArrivesInItsColours()
    {
        // Tiled, the window fills the output.
        Client painter(QStringLiteral("gst-launch-1.0"), redPainterArguments(kOutput, false));
        CaptureRecorder capture;
        capture.start(m_desktop->capture(), *m_display);
        const bool red = QTest::qWaitFor(
            [&] {
                return capture.last() && near(sampleAt(*capture.last(), {10, 10}), kRed)
                       && near(sampleAt(*capture.last(), {kOutput.width() - 10, kOutput.height() - 10}), kRed);
            },
            kWaitMs);
        QVERIFY2(red, painter.output().constData());
        QCOMPARE(capture.last()->width(), kOutput.width());
        QCOMPARE(capture.last()->height(), kOutput.height());
        capture.stop();
    }

    void stillScreenSendsNothingAndThePointerLands()
    {
        // sway draws its cursor only from the second place it is moved to
        // after a screen copy: the pointer takes a step on the way.
        checkStillScreenAndCursor(m_desktop->capture(), m_desktop->poster(), *m_display, {QPoint(90, 90)});
    }

    // The pointer lands on the window where it was sent, a click and the
    // wheel arrive, keys and text (also characters the layout lacks) are typed.
    void inputReachesTheFocusedClient()
    {
        const std::unique_ptr<Client> viewer = focusedViewer();
        QVERIFY(m_desktop->poster().post({pointerMove({320, 240})}));
        QVERIFY(logged(*viewer, "x, y: 320.000000, 240.000000"));
        QVERIFY(m_desktop->poster().post({pointerButton(Type::leftMouseDown, {320, 240}),
                                          pointerButton(Type::leftMouseUp, {320, 240})}));
        QVERIFY(logged(*viewer, "button: 272 (left), state: 1 (pressed)"));
        QVERIFY(logged(*viewer, "button: 272 (left), state: 0 (released)"));
        InputEvent wheel;
        wheel.type = Type::scrollWheel;
        wheel.scrollDelta = 30;
        QVERIFY(m_desktop->poster().post({wheel}));
        QVERIFY(logged(*viewer, "discrete: -1"));

        QVERIFY(m_desktop->poster().post({key(Type::keyDown, 0), key(Type::keyUp, 0)}));
        QVERIFY(m_desktop->poster().post({key(Type::keyDown, 0, QStringLiteral("Hi!é€")),
                                          key(Type::keyUp, 0, QStringLiteral("Hi!é€"))}));
        for (const char* typed : {"utf8: 'a'", "utf8: 'H'", "utf8: 'i'", "utf8: '!'", "utf8: 'é'", "utf8: '€'"})
            QVERIFY(logged(*viewer, typed));
        // Shift was held only for the capitals: a plain letter after them is small.
        QVERIFY(m_desktop->poster().post({key(Type::keyDown, 0, QStringLiteral("z"))}));
        QVERIFY(logged(*viewer, "utf8: 'z'"));
        // A control character has no keysym: the whole text is refused.
        QVERIFY(!m_desktop->poster().post({key(Type::keyDown, 0, QStringLiteral("b\x01"))}));
    }

    // A start that never gets an answer ends with a text in bounded time.
    void captureStartOnAHungCompositorIsBounded()
    {
        const qint64 pid = swayPid();
        QVERIFY(pid > 0);
        CaptureStreamConfiguration configuration;
        configuration.width = kOutput.width();
        configuration.height = kOutput.height();
        const std::shared_ptr<CaptureStream> stream = m_desktop->capture().createStream(*m_display, configuration).value();
        QVERIFY(kill(pid_t(pid), SIGSTOP) == 0);
        const auto resume = qScopeGuard([pid] { kill(pid_t(pid), SIGCONT); });
        std::optional<Result<void>> started;
        QElapsedTimer clock;
        clock.start();
        stream->start([&started](const Result<void>& result) { started = result; });
        QTRY_VERIFY_WITH_TIMEOUT(started.has_value(), kWaitMs);
        QCOMPARE(failureText(started), QStringLiteral("The compositor stopped answering."));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    }

    // A capture of an output that is taken away ends with its text. sway's
    // headless outputs cannot be removed; a second sway whose outputs are
    // windows of the first loses one when its window is closed.
    void removedOutputEndsItsCapture()
    {
        QProcess starter;
        starter.start(qEnvironmentVariable("TESSAL_WITH_SWAY"), {QStringLiteral("start-nested")});
        QVERIFY(starter.waitForFinished(kWaitMs));
        const QStringList sockets = QString::fromUtf8(starter.readAllStandardOutput()).trimmed().split(u' ');
        QCOMPARE(sockets.size(), 2);
        const QByteArray outer = qgetenv("WAYLAND_DISPLAY");
        const auto restore = qScopeGuard([outer] { qputenv("WAYLAND_DISPLAY", outer); });
        qputenv("WAYLAND_DISPLAY", sockets.first().toUtf8());
        auto opened = WlrootsDesktop::open();
        QVERIFY(opened.ok());
        const std::unique_ptr<WlrootsDesktop> nested = std::move(opened).value();
        QCOMPARE(swaymsg({QStringLiteral("-s"), sockets.last(), QStringLiteral("create_output")}), 0);

        std::optional<CaptureDisplay> added;
        QVERIFY(QTest::qWaitFor(
            [&] {
                std::optional<Result<QList<CaptureDisplay>>> loaded;
                nested->capture().loadDisplays([&](const Result<QList<CaptureDisplay>>& displays) { loaded = displays; });
                if (!QTest::qWaitFor([&] { return loaded.has_value(); }, kWaitMs))
                    return false;
                for (const CaptureDisplay& display : loaded->ok() ? loaded->value() : QList<CaptureDisplay>()) {
                    if (display.id == connectorDisplayID(QStringLiteral("WL-2")))
                        added = display;
                }
                return added.has_value();
            },
            kWaitMs));
        CaptureRecorder capture;
        capture.start(nested->capture(), *added);
        // The new output draws when something changes on it: the pointer goes there.
        const std::optional<QRectF> bounds = nested->displays().activeDisplayBounds(added->id);
        QVERIFY(bounds.has_value());
        for (const QPointF& place : {bounds->center(), bounds->center() + QPointF(10, 10)})
            QVERIFY(nested->poster().post({pointerMove(place)}));
        QTRY_VERIFY_WITH_TIMEOUT(capture.last(), kWaitMs);
        QCOMPARE(swaymsg({QStringLiteral("[title=\"wlroots - WL-2\"] kill")}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(capture.stopped.has_value(), kWaitMs);
        QCOMPARE(*capture.stopped, QStringLiteral("The captured display is no longer available."));
        QCOMPARE(nested->displays().activeDisplayBounds(added->id), std::nullopt);
    }

    // sway killed during a capture ends it with its text and input fails;
    // once sway is back, a new capture and input work on the same services.
    void compositorGoneEndsTheCaptureAndANewOneWorks()
    {
        CaptureRecorder capture;
        capture.start(m_desktop->capture(), *m_display);
        QVERIFY(kill(pid_t(swayPid()), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(capture.stopped.has_value(), kWaitMs);
        QCOMPARE(*capture.stopped, QStringLiteral("The connection to the compositor was lost."));
        QTRY_VERIFY_WITH_TIMEOUT(!m_desktop->poster().post({pointerMove({10, 10})}), kWaitMs);
        QVERIFY(!m_desktop->accessibility().isTrusted());

        QCOMPARE(QProcess::execute(qEnvironmentVariable("TESSAL_WITH_SWAY"), {QStringLiteral("start-compositor")}), 0);
        QList<CaptureDisplay> displays;
        QVERIFY(QTest::qWaitFor([&] { return (displays = loadDisplays()).size() == 1; }, kWaitMs));
        QCOMPARE(displays.first(), *m_display);
        CaptureRecorder again;
        again.start(m_desktop->capture(), *m_display);
        QTRY_VERIFY_WITH_TIMEOUT(again.last(), kWaitMs);
        // Input connects again on its next use and makes its devices there.
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop->poster().post({pointerMove({150, 150})}), kWaitMs);
        const std::unique_ptr<Client> viewer = focusedViewer();
        QVERIFY(m_desktop->poster().post({pointerMove({200, 200})}));
        QVERIFY(logged(*viewer, "x, y: 200.000000, 200.000000"));
        again.stop();
    }
};

QTEST_GUILESS_MAIN(TestWlrootsDesktop)
#include "tst_WlrootsDesktop.moc"
