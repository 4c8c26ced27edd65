// Runs against a real headless Wayland desktop, the one the wrapper gives
// this program: tests/integration/with-mutter (a private GNOME: mutter with
// one 640x480 virtual monitor, its own session bus and PipeWire), with-sway
// (a private sway: one 640x480 output, software rendering) or with-kwin (a
// private KDE Plasma: KWin's virtual 640x480 output with the desktop portal
// and its KDE backend). Wayland clients of the test draw on it and log what
// reaches them; the host's services for that desktop capture and post.
// Every case runs on each, except the few that need what only some have:
// KWin 5.27's virtual output sends no pictures through its streams, so on
// KDE the cases that look at pictures are skipped.
#include "media/DisplayTitles.h"
#include "platform/AccessibilityTrust.h"
#include "platform/CaptureService.h"
#include "platform/DisplayLayout.h"
#include "platform/EventPoster.h"
#include "platform/linux/ConnectorDisplayID.h"
#include "platform/linux/gnome/GnomeDesktop.h"
#include "platform/linux/SessionBus.h"
#include "platform/linux/portal/PortalDesktop.h"
#include "platform/linux/portal/PortalRequest.h"
#include "platform/linux/portal/PortalSession.h"
#include "platform/linux/wlroots/WlrootsDesktop.h"
#include "support/CaptureRecorder.h"
#include "support/DesktopTestClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>

using namespace DesktopTest;
using Type = InputEvent::Type;

namespace {

constexpr int kWaitMs = 30000;
constexpr QSize kScreen{640, 480};

// The services of the desktop under test, whichever backend made them.
struct Desktop {
    std::shared_ptr<void> owner;
    CaptureService* capture = nullptr;
    EventPoster* poster = nullptr;
    DisplayLayout* displays = nullptr;
    AccessibilityTrust* accessibility = nullptr;
};

template <typename Services>
Result<Desktop> desktopOf(Result<std::unique_ptr<Services>> opened)
{
    if (!opened.ok())
        return opened.error();
    std::shared_ptr<Services> services = std::move(opened).value();
    return Desktop{services, &services->capture(), &services->poster(), &services->displays(),
                   &services->accessibility()};
}

// What differs between the desktops the suite runs on.
struct Backend {
    bool gnome = false;
    // Everything goes through the desktop portal.
    bool portal = false;
    // Its pictures come through PipeWire.
    bool throughPipeWire = false;
    // Its outputs can be windows of another of its kind (sway).
    bool nestedOutputs = false;
    // The compositor's streams carry pictures (not KWin's virtual output).
    bool picturesArrive = true;
    // The process a hung start and a gone service are tested with: the
    // compositor, or the portal where everything goes through it; the
    // wrapper's command that starts it again.
    const char* hangPidFile = nullptr;
    const char* restartCommand = "start-compositor";
    // The environment variables the wrapper sets: the compositor's process id
    // file, and the wrapper itself (to start the compositor again).
    const char* pidFile = nullptr;
    const char* wrapper = nullptr;
    QString connector;
    // What the desktop calls its screen: mutter's display name for its
    // virtual monitor, the headless output's description; the portal names
    // none (KDE's streams carry only their size and source type).
    QString displayName;
    // mutter places a window as it likes, so the painter asks for the whole
    // screen; sway's tiling gives it the whole output.
    bool fullscreenPainter = false;
    // sway draws its cursor only from the second place it is moved to after
    // a screen copy: the pointer takes a step on the way.
    QList<QPoint> cursorApproach;
    // GNOME posts into a running capture's remote-desktop session; sway's
    // virtual devices need no capture.
    bool inputNeedsCapture = false;
    // What the viewer logs for one wheel notch down.
    QByteArray wheelLine = "discrete: -1";
    // Text typed as one input: mutter types only characters of the layout,
    // sway's keyboard gets spare keys for the others.
    QString typedText;
    // How a capture start on a stopped compositor ends, and within what.
    QString hungStartText;
    qint64 hungStartBoundMs = 0;
    // A capture ends with one of these when the compositor is killed.
    QStringList compositorGoneTexts;
    std::function<bool()> offered;
    std::function<Result<Desktop>()> open;
};

Backend gnome()
{
    Backend backend;
    backend.gnome = true;
    backend.throughPipeWire = true;
    backend.pidFile = "TESSAL_MUTTER_PIDFILE";
    backend.wrapper = "TESSAL_WITH_MUTTER";
    backend.connector = QStringLiteral("Meta-0");
    backend.displayName = QStringLiteral("MetaVendor");
    backend.fullscreenPainter = true;
    backend.inputNeedsCapture = true;
    backend.typedText = QStringLiteral("Hi!");
    backend.hungStartText = QStringLiteral("The desktop refused the screen capture: Timeout was reached");
    backend.hungStartBoundMs = 15000;
    // The bus and PipeWire both tell of it; whichever is read first ends the capture.
    backend.compositorGoneTexts = {QStringLiteral("The desktop's compositor went away."),
                                   QStringLiteral("The screen capture's PipeWire stream ended.")};
    backend.offered = &GnomeDesktop::mutterOnSessionBus;
    backend.open = [] { return desktopOf(GnomeDesktop::open()); };
    return backend;
}

Backend sway()
{
    Backend backend;
    backend.pidFile = "TESSAL_SWAY_PIDFILE";
    backend.nestedOutputs = true;
    backend.wrapper = "TESSAL_WITH_SWAY";
    backend.connector = QStringLiteral("HEADLESS-1");
    backend.displayName = QStringLiteral("Headless output 1");
    backend.cursorApproach = {QPoint(90, 90)};
    backend.typedText = QStringLiteral("Hi!é€");
    backend.hungStartText = QStringLiteral("The compositor stopped answering.");
    backend.hungStartBoundMs = 10000;
    backend.compositorGoneTexts = {QStringLiteral("The connection to the compositor was lost.")};
    backend.offered = &WlrootsDesktop::screencopyOffered;
    backend.open = [] { return desktopOf(WlrootsDesktop::open()); };
    return backend;
}

Backend kde()
{
    Backend backend;
    backend.portal = true;
    backend.picturesArrive = false;
    backend.throughPipeWire = true;
    backend.pidFile = "TESSAL_KWIN_PIDFILE";
    backend.hangPidFile = "TESSAL_PORTAL_PIDFILE";
    backend.wrapper = "TESSAL_WITH_KWIN";
    backend.restartCommand = "start-portal";
    // The portal names a screen by its place on the desktop.
    backend.connector = QStringLiteral("0,0");
    backend.inputNeedsCapture = true;
    backend.wheelLine = "axis: 0 (vertical), value: -15.000000";
    backend.typedText = QStringLiteral("Hi!");
    backend.hungStartText = QStringLiteral("The desktop portal did not answer in time.");
    backend.hungStartBoundMs = 10000;
    backend.compositorGoneTexts = {QStringLiteral("The desktop portal went away.")};
    backend.offered = &PortalDesktop::remoteDesktopOffered;
    backend.open = [] { return desktopOf(PortalDesktop::open({nullptr, {}, true})); };
    return backend;
}

int swaymsg(const QStringList& command)
{
    return QProcess::execute(QStringLiteral("swaymsg"), command);
}

// The size the first sway gives the window titled `title`, if it has one.
std::optional<QSize> swayWindowSize(const QString& title)
{
    QProcess process;
    process.start(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree"), QStringLiteral("-r")});
    if (!process.waitForFinished())
        return std::nullopt;
    const std::function<std::optional<QSize>(const QJsonObject&)> find = [&](const QJsonObject& node) -> std::optional<QSize> {
        if (node.value(QLatin1String("name")).toString() == title) {
            const QJsonObject rect = node.value(QLatin1String("window_rect")).toObject();
            return QSize(rect.value(QLatin1String("width")).toInt(), rect.value(QLatin1String("height")).toInt());
        }
        for (const char* children : {"nodes", "floating_nodes"}) {
            for (const QJsonValue& child : node.value(QLatin1String(children)).toArray()) {
                if (auto found = find(child.toObject()))
                    return found;
            }
        }
        return std::nullopt;
    };
    return find(QJsonDocument::fromJson(process.readAllStandardOutput()).object());
}

QString failureText(const std::optional<Result<void>>& result)
{
    return result && !result->ok() ? result->error().description() : QString();
}

QList<CaptureDisplay> loadDisplays(CaptureService& capture)
{
    std::optional<Result<QList<CaptureDisplay>>> loaded;
    capture.loadDisplays([&](const Result<QList<CaptureDisplay>>& displays) { loaded = displays; });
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

bool logged(Client& viewer, const QByteArray& line)
{
    const bool seen = QTest::qWaitFor([&] { return viewer.output().contains(line); }, kWaitMs);
    if (!seen)
        qWarning("%s missing in:\n%s", line.constData(), viewer.output().right(3000).constData());
    return seen;
}

// Sends the pointer to a point of the screen until the viewer, which fills
// the screen, logs it at the same point of its window. A window mutter has
// just maximized may stay at its first place for a moment, and a pointer
// that does not move makes no event: each try comes from a step away.
bool pointerLandsAt(EventPoster& poster, Client& viewer, QPoint point)
{
    constexpr int kTrySpacingMs = 250;
    const QByteArray line = QStringLiteral("x, y: %1.000000, %2.000000").arg(point.x()).arg(point.y()).toUtf8();
    QElapsedTimer sinceTry;
    const bool landed = QTest::qWaitFor(
        [&] {
            if (viewer.output().contains(line))
                return true;
            if (!sinceTry.isValid() || sinceTry.elapsed() >= kTrySpacingMs) {
                sinceTry.start();
                if (!poster.post({pointerMove(point - QPoint(10, 10))}) || !poster.post({pointerMove(point)}))
                    qWarning("the pointer could not be moved");
            }
            return false;
        },
        kWaitMs);
    if (!landed)
        qWarning("%s missing in:\n%s", line.constData(), viewer.output().right(3000).constData());
    return landed;
}

} // namespace

class TestWaylandDesktop : public QObject {
    Q_OBJECT

private:
    Backend m_backend;
    Desktop m_desktop;
    std::optional<CaptureDisplay> m_display;

    // What a hung start or a gone service is tested with.
    qint64 servicePid() const { return pidFrom(m_backend.hangPidFile ? m_backend.hangPidFile : m_backend.pidFile); }

    int restartService() const
    {
        return QProcess::execute(qEnvironmentVariable(m_backend.wrapper), {QString::fromLatin1(m_backend.restartCommand)});
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Each wrapper says which it is.
        if (qEnvironmentVariableIsSet("TESSAL_SWAY_PIDFILE"))
            m_backend = sway();
        else if (qEnvironmentVariableIsSet("TESSAL_MUTTER_PIDFILE"))
            m_backend = gnome();
        else if (qEnvironmentVariableIsSet("TESSAL_KWIN_PIDFILE"))
            m_backend = kde();
        else
            QFAIL("run under tests/integration/with-mutter, with-sway or with-kwin");
        QVERIFY(m_backend.offered());
        auto opened = m_backend.open();
        QVERIFY2(opened.ok(), qPrintable(opened.ok() ? QString() : opened.error().description()));
        m_desktop = std::move(opened).value();
        const QList<CaptureDisplay> displays = loadDisplays(*m_desktop.capture);
        QCOMPARE(displays.size(), 1);
        m_display = displays.first();
    }

    void cleanupTestCase() { m_desktop = {}; }

    void listsTheScreen()
    {
        QCOMPARE(m_display->id, connectorDisplayID(m_backend.connector));
        QCOMPARE(m_display->width, kScreen.width());
        QCOMPARE(m_display->height, kScreen.height());
        QCOMPARE(m_display->pointPixelScale, 1.0);
        QCOMPARE(m_display->name, m_backend.displayName);
        QCOMPARE(m_display->connector, m_backend.portal ? QString() : m_backend.connector);
        const QString title = m_backend.displayName.isEmpty() ? QStringLiteral("Display %1").arg(m_display->id)
                                                              : m_backend.displayName;
        QCOMPARE(displayTitles({*m_display}), QStringList{title + QStringLiteral(" · 640 × 480")});
        QCOMPARE(m_desktop.displays->activeDisplayBounds(m_display->id), QRectF(QPointF(0, 0), kScreen));
        QCOMPARE(m_desktop.displays->activeDisplayBounds(m_display->id + 1), std::nullopt);
    }

    void permissionsAreGranted()
    {
        QVERIFY(m_desktop.capture->screenRecordingAllowed());
        QVERIFY(m_desktop.accessibility->isTrusted());
    }

    void clientPictureArrivesInItsColours()
    {
        if (!m_backend.picturesArrive)
            QSKIP("KWin 5.27's virtual output sends no pictures");
        Client painter(QStringLiteral("gst-launch-1.0"), redPainterArguments(kScreen, m_backend.fullscreenPainter));
        CaptureRecorder capture;
        capture.start(*m_desktop.capture, *m_display);
        const QList<QPoint> samples{{10, 10}, {kScreen.width() / 2, kScreen.height() / 2},
                                    {kScreen.width() - 10, kScreen.height() - 10}};
        const bool red = QTest::qWaitFor(
            [&] {
                return capture.last() && std::all_of(samples.begin(), samples.end(), [&](const QPoint& point) {
                           return near(sampleAt(*capture.last(), point), kRed);
                       });
            },
            kWaitMs);
        QVERIFY2(red, painter.output().constData());
        QCOMPARE(capture.last()->width(), kScreen.width());
        QCOMPARE(capture.last()->height(), kScreen.height());
        capture.stop();
    }

    void stillScreenSendsNothingAndThePointerLands()
    {
        if (!m_backend.picturesArrive)
            QSKIP("KWin 5.27's virtual output sends no pictures");
        checkStillScreenAndCursor(*m_desktop.capture, *m_desktop.poster, *m_display, m_backend.cursorApproach);
        if (QTest::currentTestFailed())
            return;
        // Without a running capture GNOME has no session to post to.
        QCOMPARE(m_desktop.poster->post({pointerMove({100, 100})}), !m_backend.inputNeedsCapture);
    }

    // The pointer lands on the window where it was sent, a click and the
    // wheel arrive, keys and text (also characters the layout lacks) are typed.
    void inputReachesTheFocusedClient()
    {
        CaptureRecorder capture;
        capture.start(*m_desktop.capture, *m_display);
        const std::unique_ptr<Client> viewer = focusedViewer();
        EventPoster& poster = *m_desktop.poster;
        QVERIFY(pointerLandsAt(poster, *viewer, {320, 240}));
        QVERIFY(poster.post({pointerButton(Type::leftMouseDown, {320, 240}), pointerButton(Type::leftMouseUp, {320, 240})}));
        QVERIFY(logged(*viewer, "button: 272 (left), state: 1 (pressed)"));
        QVERIFY(logged(*viewer, "button: 272 (left), state: 0 (released)"));
        InputEvent wheel;
        wheel.type = Type::scrollWheel;
        wheel.scrollDelta = 30;
        QVERIFY(poster.post({wheel}));
        QVERIFY(logged(*viewer, m_backend.wheelLine));

        QVERIFY(poster.post({key(Type::keyDown, 0), key(Type::keyUp, 0)}));
        QVERIFY(logged(*viewer, "utf8: 'a'"));
        const QString text = m_backend.typedText;
        QVERIFY(poster.post({key(Type::keyDown, 0, text), key(Type::keyUp, 0, text)}));
        for (const QString& character : text.split(QString(), Qt::SkipEmptyParts))
            QVERIFY(logged(*viewer, QStringLiteral("utf8: '%1'").arg(character).toUtf8()));
        // Shift was held only for the capitals: a plain letter after them is small.
        QVERIFY(poster.post({key(Type::keyDown, 0, QStringLiteral("z"))}));
        QVERIFY(logged(*viewer, "utf8: 'z'"));
        // A control character has no keysym: the whole text is refused.
        QVERIFY(!poster.post({key(Type::keyDown, 0, QStringLiteral("b\x01"))}));
        capture.stop();
    }

    // A start that never gets an answer ends with a text in bounded time.
    void captureStartOnAHungCompositorIsBounded()
    {
        const qint64 pid = servicePid();
        QVERIFY(pid > 0);
        CaptureStreamConfiguration configuration;
        configuration.width = kScreen.width();
        configuration.height = kScreen.height();
        const std::shared_ptr<CaptureStream> stream = m_desktop.capture->createStream(*m_display, configuration).value();
        QVERIFY(kill(pid_t(pid), SIGSTOP) == 0);
        const auto resume = qScopeGuard([pid] { kill(pid_t(pid), SIGCONT); });
        std::optional<Result<void>> started;
        QElapsedTimer clock;
        clock.start();
        stream->start([&started](const Result<void>& result) { started = result; });
        QTRY_VERIFY_WITH_TIMEOUT(started.has_value(), kWaitMs);
        QCOMPARE(failureText(started), m_backend.hungStartText);
        QVERIFY2(clock.elapsed() < m_backend.hungStartBoundMs, qPrintable(QString::number(clock.elapsed())));
    }

    // A share the portal refuses ends the start with what the user must
    // allow. KDE's portal answers a screen cast it would ask about as
    // cancelled when it cannot show its dialog (the fixture installs none).
    void aDeclinedShareSaysWhatToAllow()
    {
        if (!m_backend.portal)
            QSKIP("only the desktop portal asks the user");
        auto connection = SessionBus::openPrivateConnection();
        QVERIFY(connection.ok());
        const auto close = qScopeGuard(
            [&] { g_dbus_connection_close_sync(connection.value().get(), nullptr, nullptr); });
        PortalSession::Options options;
        options.devices = false;
        PortalSession session(connection.value().get(), options);
        std::optional<Result<void>> started;
        session.start([&started](const Result<void>& result) { started = result; });
        QTRY_VERIFY_WITH_TIMEOUT(started.has_value(), kWaitMs);
        QCOMPARE(failureText(started), PortalRequest::responseText(PortalRequest::kCancelled));
        QVERIFY(!session.isRunning());
    }

    // A capture of an output that is taken away ends with its text. sway's
    // headless outputs cannot be removed; a second sway whose outputs are
    // windows of the first loses one when its window is closed.
    void removedOutputEndsItsCapture()
    {
        if (!m_backend.nestedOutputs)
            QSKIP("mutter's and KWin's virtual outputs stay as long as they run");
        QProcess starter;
        starter.start(qEnvironmentVariable(m_backend.wrapper), {QStringLiteral("start-nested")});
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

        // The new output is a new window of the first sway, which tiles it
        // beside the other: its size is settled once it is the window's.
        std::optional<CaptureDisplay> added;
        QVERIFY(QTest::qWaitFor(
            [&] {
                added.reset();
                for (const CaptureDisplay& display : loadDisplays(nested->capture())) {
                    if (display.id == connectorDisplayID(QStringLiteral("WL-2")))
                        added = display;
                }
                return added.has_value()
                    && swayWindowSize(QStringLiteral("wlroots - WL-2")) == QSize(int(added->width), int(added->height));
            },
            kWaitMs));
        CaptureRecorder capture;
        capture.start(nested->capture(), *added);
        // The new output draws when something changes on it: the pointer
        // goes there, and goes on moving until a picture came, since a change
        // before the capture asked for its first copy is not waited for.
        const std::optional<QRectF> bounds = nested->displays().activeDisplayBounds(added->id);
        QVERIFY(bounds.has_value());
        int moves = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QPointF place = bounds->center() + QPointF(moves % 2 * 10, moves % 2 * 10);
                ++moves;
                return nested->poster().post({pointerMove(place)}) && capture.last();
            },
            kWaitMs));
        QCOMPARE(swaymsg({QStringLiteral("[title=\"wlroots - WL-2\"] kill")}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(capture.stopped.has_value(), kWaitMs);
        QCOMPARE(*capture.stopped, QStringLiteral("The captured display is no longer available."));
        QCOMPARE(nested->displays().activeDisplayBounds(added->id), std::nullopt);
    }

    // The compositor (the portal, where everything goes through it) killed
    // during a capture ends it with its text, and input fails and is no
    // longer trusted; once it is back, a new capture and input work on the
    // same services.
    void compositorGoneEndsTheCaptureAndANewOneWorks()
    {
        CaptureRecorder capture;
        capture.start(*m_desktop.capture, *m_display);
        QVERIFY(kill(pid_t(servicePid()), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(capture.stopped.has_value(), kWaitMs);
        QVERIFY2(m_backend.compositorGoneTexts.contains(*capture.stopped), qPrintable(*capture.stopped));
        QTRY_VERIFY_WITH_TIMEOUT(!m_desktop.poster->post({pointerMove({10, 10})}), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_desktop.accessibility->isTrusted(), kWaitMs);

        QCOMPARE(restartService(), 0);
        QList<CaptureDisplay> displays;
        QVERIFY(QTest::qWaitFor([&] { return (displays = loadDisplays(*m_desktop.capture)).size() == 1; }, kWaitMs));
        QCOMPARE(displays.first(), *m_display);
        CaptureRecorder again;
        again.start(*m_desktop.capture, *m_display);
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.accessibility->isTrusted(), kWaitMs);
        // Input connects again on its next use and makes its devices there.
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.poster->post({pointerMove({150, 150})}), kWaitMs);
        if (m_backend.picturesArrive)
            QTRY_VERIFY_WITH_TIMEOUT(again.last(), kWaitMs);
        const std::unique_ptr<Client> viewer = focusedViewer();
        QVERIFY(pointerLandsAt(*m_desktop.poster, *viewer, {200, 200}));
        again.stop();
    }

    // Last: PipeWire does not come back. The capture ends with its text.
    void pipeWireGoneEndsTheCapture()
    {
        if (!m_backend.throughPipeWire)
            QSKIP("sway's screen copies do not go through PipeWire");
        CaptureRecorder capture;
        capture.start(*m_desktop.capture, *m_display);
        const qint64 pipewire = pidFrom("TESSAL_PIPEWIRE_PIDFILE");
        QVERIFY(pipewire > 0);
        QVERIFY(kill(pid_t(pipewire), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(capture.stopped.has_value(), kWaitMs);
        // The compositor's stream ends with PipeWire and it (or the portal)
        // closes its session; whichever the host hears of first ends the capture.
        const QStringList texts{QStringLiteral("The desktop ended the screen capture."),
                                QStringLiteral("The desktop ended the screen sharing."),
                                QStringLiteral("The screen capture's PipeWire stream ended.")};
        QVERIFY2(texts.contains(*capture.stopped), qPrintable(*capture.stopped));
    }
};

QTEST_GUILESS_MAIN(TestWaylandDesktop)
#include "tst_WaylandDesktop.moc"
