// The desktop portal's screen cast, where frames can be had: the headless
// GNOME of tests/integration/with-mutter with TESSAL_MUTTER_PORTAL=1 (mutter
// with xdg-desktop-portal-gnome). A restore token seeded into the portal's
// permission store lets a screen-cast session start with no dialog, as a
// token from an earlier answer of the user does; its frames come through the
// PipeWire remote the portal opens for this process. (Headless KWin 5.27
// sends none, so the KDE suite cannot look at pictures.)
#include "platform/linux/GLibHandles.h"
#include "platform/linux/SessionBus.h"
#include "media/ScreenPreview.h"
#include "platform/linux/gnome/MutterRemoteSession.h"
#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalCapabilities.h"
#include "platform/linux/portal/PortalCaptureService.h"
#include "platform/linux/portal/PortalCaptureStream.h"
#include "platform/linux/portal/PortalSession.h"
#include "platform/linux/portal/PortalTokenStore.h"
#include "common/PlatformTexts.h"
#include "support/DesktopTestClient.h"
#include "support/FakeSecretBackend.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QUuid>

using namespace DesktopTest;

namespace {

constexpr int kWaitMs = 30000;
constexpr QSize kScreen{640, 480};

} // namespace

class TestPortalScreenCast : public QObject {
    Q_OBJECT

private:
    GDBusConnectionHandle m_connection;
    std::unique_ptr<PortalCapabilities> m_capabilities;
    // Seeded for the screen; the portal hands it back on each start.
    QString m_token;

    PortalSession::Options screenCastOptions() const
    {
        PortalSession::Options options;
        options.devices = false;
        options.cursorModes = m_capabilities->values().cursorModes;
        options.persists = m_capabilities->persists(false);
        options.restoreToken = m_token;
        return options;
    }

    // A capture of the screen through the portal, its pictures counted and
    // the latest kept, and the session it made.
    struct Capture {
        std::shared_ptr<std::vector<PortalCaptureStream::Active>> registry
            = std::make_shared<std::vector<PortalCaptureStream::Active>>();
        std::shared_ptr<PortalCaptureStream> stream;
        PortalSession* session = nullptr;
        size_t pictures = 0;
        std::shared_ptr<const Nv12Buffer> last;
    };

    // Starts the capture; false when it did not start.
    bool start(Capture& capture)
    {
        CaptureStreamConfiguration configuration;
        configuration.width = kScreen.width();
        configuration.height = kScreen.height();
        const PortalSession::Options options = screenCastOptions();
        GDBusConnection* connection = m_connection.get();
        capture.stream = std::make_shared<PortalCaptureStream>(
            0, configuration, capture.registry, nullptr,
            [connection, options, &capture](bool, QObject* parent) {
                return capture.session = new PortalSession(connection, options, parent);
            },
            nullptr);
        capture.stream->setSampleHandler([&capture](const CaptureSample& sample) {
            if (sample.status == CaptureFrameStatus::complete && sample.buffer) {
                ++capture.pictures;
                capture.last = sample.buffer;
            }
        });
        std::optional<Result<void>> started;
        capture.stream->start([&](const Result<void>& result) { started = result; });
        if (!QTest::qWaitFor([&] { return started.has_value(); }, kWaitMs))
            return false;
        if (!started->ok())
            qWarning("%s", qPrintable(started->error().description()));
        return started->ok();
    }

    // Whether the stream stopped within the wait.
    static bool stopped(CaptureStream& stream)
    {
        bool done = false;
        stream.stop([&](const Result<void>&) { done = true; });
        return QTest::qWaitFor([&] { return done; }, kWaitMs);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("TESSAL_PORTAL_PIDFILE"))
            QFAIL("run under TESSAL_MUTTER_PORTAL=1 tests/integration/with-mutter");
        m_token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString seed = QFileInfo(qEnvironmentVariable("TESSAL_WITH_MUTTER")).dir().filePath(
            QStringLiteral("seed-screencast-token"));
        QCOMPARE(QProcess::execute(seed, {QStringLiteral("GNOME"), m_token}), 0);
        auto connection = SessionBus::openPrivateConnection();
        QVERIFY(connection.ok());
        m_connection = std::move(connection).value();
        m_capabilities = std::make_unique<PortalCapabilities>(m_connection.get());
    }

    void cleanupTestCase()
    {
        m_capabilities.reset();
        if (m_connection)
            g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
    }

    // GNOME's portal restores screen casts (ScreenCast 4) but not remote
    // desktop sessions (RemoteDesktop 1 on portal 1.16).
    void theCapabilitiesAreRead()
    {
        QVERIFY(m_capabilities->offersScreens());
        QVERIFY(m_capabilities->persists(false));
        QVERIFY(!m_capabilities->persists(true));
    }

    // The restored session starts without asking; its token is kept in the keyring for the next.
    void aRestoredSessionStartsWithoutADialog()
    {
        PortalSession session(m_connection.get(), screenCastOptions());
        std::optional<Result<void>> started;
        session.start([&](const Result<void>& result) { started = result; });
        // A dialog would wait for a click until the portal's limit and fail.
        QTRY_VERIFY_WITH_TIMEOUT(started.has_value(), kWaitMs);
        QVERIFY2(started->ok(), qPrintable(started->ok() ? QString() : started->error().description()));
        QCOMPARE(session.streams().size(), 1);
        QCOMPARE(session.streams().first().geometry, QRect(QPoint(0, 0), kScreen));
        QVERIFY(!session.inputGranted());
        QVERIFY(!session.restoreToken().isEmpty());

        const PortalTokenStore tokens(std::make_shared<FakeSecretBackend>(), QStringLiteral("test"));
        QCOMPARE(tokens.load(false), QString());
        tokens.save(false, session.restoreToken());
        QCOMPARE(tokens.load(false), session.restoreToken());
        QCOMPARE(tokens.load(true), QString());
        session.stop();
    }

    // A client's picture arrives in its colours; once the screen is still, nothing more is sent.
    void clientPictureArrivesAndAStillScreenSendsNothing()
    {
        Capture capture;
        QVERIFY(start(capture));
        QCOMPARE(capture.registry->size(), size_t(1));
        const std::shared_ptr<const Nv12Buffer>& last = capture.last;

        std::optional<Client> painter(std::in_place, QStringLiteral("gst-launch-1.0"), redPainterArguments(kScreen, true));
        const QList<QPoint> samples{{10, 10}, {kScreen.width() / 2, kScreen.height() / 2},
                                    {kScreen.width() - 10, kScreen.height() - 10}};
        const bool red = QTest::qWaitFor(
            [&] {
                return last && std::all_of(samples.begin(), samples.end(),
                                           [&](const QPoint& point) { return near(sampleAt(*last, point), kRed); });
            },
            kWaitMs);
        QVERIFY2(red, painter->output().constData());
        QCOMPARE(last->width(), kScreen.width());
        QCOMPARE(last->height(), kScreen.height());

        // The screen stands still once the painter is gone.
        painter.reset();
        QTest::qWait(1000);
        const size_t settled = capture.pictures;
        QTest::qWait(2000);
        QCOMPARE(capture.pictures, settled);

        QVERIFY(stopped(*capture.stream));
        QVERIFY(capture.registry->empty());
    }

    // GNOME's portal sends the cursor beside the pictures, and the host draws
    // it where the pointer goes (moved by a remote-desktop session of mutter's
    // own); a still pointer on the still screen sends nothing.
    void theCursorComesBesideThePicturesAndIsDrawn()
    {
        QVERIFY(m_capabilities->values().cursorModes & PortalBus::kCursorMetadata);
        MutterRemoteSession mover(QStringLiteral("Meta-0"), MutterRemoteSession::kCursorHidden);
        std::optional<Result<quint32>> moverStarted;
        mover.start([&](const Result<quint32>& started) { moverStarted = started; });
        QTRY_VERIFY_WITH_TIMEOUT(moverStarted.has_value(), kWaitMs);
        QVERIFY(moverStarted->ok());

        Capture capture;
        QVERIFY(start(capture));
        QVERIFY(capture.session->sendsCursorAsMetadata());
        const std::shared_ptr<const Nv12Buffer>& last = capture.last;
        const QPoint first(100, 100);
        const QPoint second(500, 380);
        mover.movePointer(first.x(), first.y());
        QTRY_VERIFY_WITH_TIMEOUT(last, kWaitMs);
        QTest::qWait(1000);
        const size_t settled = capture.pictures;
        QTest::qWait(2000);
        QCOMPARE(capture.pictures, settled);
        const std::shared_ptr<const Nv12Buffer> before = last;
        mover.movePointer(second.x(), second.y());
        QVERIFY(QTest::qWaitFor(
            [&] { return CaptureRecorder::lumaAround(*last, second) != CaptureRecorder::lumaAround(*before, second); },
            kWaitMs));
        QVERIFY(CaptureRecorder::lumaAround(*last, first) != CaptureRecorder::lumaAround(*before, first));
        QVERIFY(stopped(*capture.stream));
        mover.stop();
    }

    // Last, since it leaves the portal's question on the screen a moment.
    // GNOME's portal asks at every remote desktop session: the session says
    // when its start waits for the person at the computer, and when it no
    // longer does; the preview shows it.
    void aQuestionOfThePortalIsShownWhileItWaits()
    {
        PortalSession::Options options;
        options.cursorModes = m_capabilities->values().cursorModes;
        PortalSession session(m_connection.get(), options);
        QList<bool> waits;
        session.setWaitingHandler([&](bool waiting) { waits.append(waiting); });
        bool answered = false;
        session.start([&](const Result<void>&) { answered = true; });
        QTRY_COMPARE_WITH_TIMEOUT(waits, QList<bool>{true}, kWaitMs);
        session.stop();
        QCOMPARE(waits, QList<bool>({true, false}));
        QVERIFY(!answered);

        QVERIFY(m_capabilities->offersInput());
        const PortalTokenStore tokens(nullptr, {});
        auto service = std::make_unique<PortalCaptureService>(
            m_connection.get(), *m_capabilities, tokens,
            std::make_shared<std::vector<PortalCaptureStream::Active>>());
        auto preview = std::make_unique<ScreenPreview>(*service);
        QCOMPARE(preview->consentNotice(), QString());
        preview->loadDisplays();
        QTRY_COMPARE_WITH_TIMEOUT(preview->consentNotice(), PlatformTexts::sharingWaitsForAnswer(), kWaitMs);
        // The preview goes first: it uses the service.
        preview.reset();
        service.reset();
    }
};

QTEST_GUILESS_MAIN(TestPortalScreenCast)
#include "tst_PortalScreenCast.moc"
