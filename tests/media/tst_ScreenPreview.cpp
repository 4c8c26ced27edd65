/*
 * Drives ScreenPreview against a fake capture service and checks its phases, error messages,
 * completions, forwarded frames and preview picture. The test plays the service's part: it answers
 * a load, confirms or fails a start, finishes a stop and delivers frames at moments it chooses, so
 * the state between a request and its answer can be examined. A start needs a finished load first,
 * and the helpers startOn and running bring the preview that far. The clock is a plain field that
 * the tests move by hand. Completions run only once the event loop turns, and pictures are
 * converted off the main thread, so the tests process events or wait before judging either.
 */
#include "media/CaptureSize.h"
#include "media/ScreenPreview.h"

#include "../support/FakeCaptureService.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>

// The statusFilter table keeps this type in a column, and QTest stores and fetches column values
// through Qt's metatype system.
Q_DECLARE_METATYPE(std::optional<CaptureFrameStatus>)

namespace {

// Stands before the reason both when the service cannot make a stream and when a stream that was
// made fails to start.
const QString kStartFailedPrefix = QStringLiteral("Could not start preview: ");

// The empty name matters: this display is titled by its identifier, while kSecond is titled by its
// name. With scale 1.0 the capture size equals the listed size.
const CaptureDisplay kFirst{69, 1920, 1080, 1.0, {}, {}};
// Scale is left to its default. The selection test relies on that default giving a capture width
// of 800 for this display.
const CaptureDisplay kSecond{.id = 72, .width = 800, .height = 600, .name = QStringLiteral("DELL U2720Q"),
                             .connector = QStringLiteral("DP-1")};

// A picture of one colour, given as its video-range Y, Cb and Cr.
std::shared_ptr<const Nv12Buffer> solidBuffer(int width, int height, quint8 y, quint8 cb, quint8 cr)
{
    // Width and height should be even, because NV12 holds one Cb and Cr pair for every two by two
    // block of pixels.
    auto buffer = std::make_shared<Nv12Buffer>(width, height);
    // Fills whole strides, so any padding at the end of a row gets the same value as the picture.
    // The casts widen the operands before they are multiplied.
    std::memset(buffer->yPlane(), y, size_t(buffer->yStride()) * size_t(height));
    quint8* uv = buffer->uvPlane();
    // The chroma plane has half as many rows as the picture, with Cb and Cr alternating byte by
    // byte. For a height of 6 the loop covers 3 strides and writes one pair per step, so the byte
    // total must be even for the second write to stay inside.
    for (qsizetype i = 0; i < qsizetype(buffer->uvStride()) * height / 2; i += 2) {
        uv[i] = cb;
        uv[i + 1] = cr;
    }
    return buffer;
}

// Expected completion outcomes, written as plain literals.
QStringList expect(std::initializer_list<const char*> outcomes)
{
    QStringList list;
    for (const char* outcome : outcomes)
        list.append(QString::fromUtf8(outcome));
    return list;
}

// Video-range black at the smallest convenient size, for tests that care whether a picture exists
// and not what it shows.
std::shared_ptr<const Nv12Buffer> anyBuffer()
{
    return solidBuffer(4, 4, 16, 128, 128);
}

} // namespace

// The fixture. QTest runs init and cleanup around each test and each data row, so no state carries
// over from one row to the next. The preview works on a reference to the service, which is why
// m_preview is declared after m_service: members are destroyed in reverse order, so the preview
// goes first here too.
class ScreenPreviewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeCaptureService> m_service;
    // Nanoseconds, as the throttle test shows: two steps of 100,000,000 make the fifth of a second
    // after which a new picture is due.
    qint64 m_now = 10'000'000'000;
    std::unique_ptr<ScreenPreview> m_preview;
    // What completions reported, in order: "ok" or "failed: " and the text.
    QStringList m_outcomes;

    // Gives a completion that appends to m_outcomes. A failure without a message is recorded as
    // "failed: " with nothing after it, which keeps a silent refusal distinct from success. One
    // call is needed for each request whose outcome is to be counted.
    ScreenPreview::Completion recordOutcome()
    {
        return [this](const Result<void>& outcome) {
            m_outcomes.append(outcome.ok() ? QStringLiteral("ok") : QStringLiteral("failed: ") + outcome.error().description());
        };
    }

    // Listed, selected (the first display) and started; not yet confirmed.
    std::shared_ptr<FakeCaptureStream> startOn(const QList<CaptureDisplay>& displays = {kFirst, kSecond},
                                               ScreenPreview::Completion done = {})
    {
        // The load must be answered before the start, because a start during a load is refused.
        // The returned stream is null when the service was told to fail creation, so callers that
        // set creationFailure must not use it.
        m_preview->loadDisplays();
        m_service->finishLoading(displays);
        m_preview->startCapture(std::move(done));
        return m_service->latest();
    }

    // Goes one step beyond startOn by confirming the start, which takes the preview from starting
    // to running. The start is made without a completion, so it leaves m_outcomes empty.
    std::shared_ptr<FakeCaptureStream> running()
    {
        auto stream = startOn();
        stream->finishStart();
        return stream;
    }

private Q_SLOTS:
    void init()
    {
        m_service = std::make_unique<FakeCaptureService>();
        m_now = 10'000'000'000;
        // The lambda reads m_now at each call, so a test moves the preview's time just by changing
        // the field. The service must exist before the preview that refers to it.
        m_preview = std::make_unique<ScreenPreview>(*m_service, [this] { return m_now; });
        m_outcomes.clear();
    }

    void cleanup()
    {
        // Reverse order of init: the preview must be gone before the service it refers to. A test
        // that has already reset the preview is fine, since resetting an empty unique_ptr does
        // nothing.
        m_preview.reset();
        m_service.reset();
    }

    void evenSizeRule_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("points");
        QTest::addColumn<qint64>("pixels");
        // 333 points at 1.5 are 499.5 pixels, cut to 499 and then lowered to the even 498.
        QTest::newRow("odd after scaling is lowered") << 1.5 << 333.0 << qint64(498);
        QTest::newRow("even stays") << 1.0 << 1080.0 << qint64(1080);
        QTest::newRow("odd pixel count") << 1.0 << 1081.0 << qint64(1080);
        // The fraction is dropped after scaling, not before: 540.75 times 2 is 1081.5, cut to 1081
        // and lowered to 1080.
        QTest::newRow("fraction truncated") << 2.0 << 540.75 << qint64(1080);
        // Two is the smallest result. Lowering 1 to an even number would give 0, so the floor has
        // to apply to small, zero and negative sizes alike.
        QTest::newRow("one becomes two") << 1.0 << 1.0 << qint64(2);
        QTest::newRow("zero becomes two") << 1.0 << 0.0 << qint64(2);
        QTest::newRow("three becomes two") << 1.0 << 3.0 << qint64(2);
        QTest::newRow("negative becomes two") << 1.0 << -40.0 << qint64(2);
        // Converting a double that is not a number or is out of range to an integer is undefined
        // in C++, so both must be handled before the conversion: the first gives the floor of 2,
        // infinity gives the cap of 65536.
        QTest::newRow("not a number becomes two") << std::nan("") << 100.0 << qint64(2);
        QTest::newRow("beyond any display is capped")
            << 1.0 << std::numeric_limits<double>::infinity() << qint64(65536);
    }

    void evenSizeRule()
    {
        QFETCH(double, scale);
        QFETCH(double, points);
        QFETCH(qint64, pixels);
        QCOMPARE(captureDimension(scale, points), pixels);
    }

    void streamIsConfiguredWithTheEvenSize()
    {
        // Both sides are odd after scaling: 333 times 1.5 is cut to 499 and becomes 498, 201 times
        // 1.5 is cut to 301 and becomes 300. The stream and the preview's own getters must agree
        // on these numbers.
        const CaptureDisplay scaled{5, 333, 201, 1.5, {}, {}};
        auto stream = startOn({scaled});
        QVERIFY(stream);
        QCOMPARE(stream->configuration.width, 498);
        QCOMPARE(stream->configuration.height, 300);
        QCOMPARE(stream->configuration.maximumFramesPerSecond, 60);
        QCOMPARE(stream->configuration.queueDepth, 3);
        QVERIFY(stream->configuration.showsCursor);
        // The capture leaves out this very process. A missing value turns into -1, which is no
        // process identifier, so the comparison fails instead of passing by accident.
        QCOMPARE(stream->configuration.excludedProcessID.value_or(-1), QCoreApplication::applicationPid());
        QCOMPARE(m_preview->captureWidth(), qint64(498));
        QCOMPARE(m_preview->captureHeight(), qint64(300));
    }

    void loadingSelectsADisplay_data()
    {
        QTest::addColumn<quint32>("selectedBefore");
        QTest::addColumn<QList<CaptureDisplay>>("listed");
        QTest::addColumn<quint32>("selectedAfter");
        QTest::addColumn<QString>("message");
        // An identifier of 0 means that nothing is selected, both before a load and after one that
        // lists no display.
        QTest::newRow("nothing chosen takes the first") << 0u << QList{kFirst, kSecond} << kFirst.id << QString();
        QTest::newRow("a listed choice stays") << kSecond.id << QList{kFirst, kSecond} << kSecond.id << QString();
        // The list is reversed here, so the expected choice shows that the first listed display is
        // taken and not the one with the lowest identifier.
        QTest::newRow("a vanished choice moves to the first") << 99u << QList{kSecond, kFirst} << kSecond.id << QString();
        QTest::newRow("no display at all")
            << kFirst.id << QList<CaptureDisplay>{} << 0u
            << QStringLiteral("No display is available. Headless capture is not supported yet.");
    }

    void loadingSelectsADisplay()
    {
        QFETCH(quint32, selectedBefore);
        QFETCH(QList<CaptureDisplay>, listed);
        QFETCH(quint32, selectedAfter);
        QFETCH(QString, message);

        // The selection is set before any list exists, so the preview has to accept an identifier
        // it cannot check yet and settle it when the load finishes.
        m_preview->setSelectedDisplayID(selectedBefore);
        m_preview->loadDisplays();
        QVERIFY(m_preview->isLoadingDisplays());
        QVERIFY(!m_preview->canStart());
        m_service->finishLoading(listed);

        QVERIFY(!m_preview->isLoadingDisplays());
        QCOMPARE(m_preview->displays().size(), listed.size());
        QCOMPARE(m_preview->selectedDisplayID(), selectedAfter);
        QCOMPARE(m_preview->errorMessage(), message);
        QCOMPARE(m_preview->canStart(), !listed.isEmpty());
    }

    void displaysAreTitledByNameOrIdentifier()
    {
        m_preview->loadDisplays();
        m_service->finishLoading(QList{kFirst, kSecond});
        // The first display has no name and falls back to its identifier. The second has a
        // connector as well, which stays out of the title.
        const QList<DisplayChoice> expected{{69, QStringLiteral("Display 69 · 1920 × 1080")},
                                            {72, QStringLiteral("DELL U2720Q · 800 × 600")}};
        QCOMPARE(m_preview->displays(), expected);
    }

    void failedLoadingClearsTheList()
    {
        m_preview->loadDisplays();
        // A successful load comes first, so that the failed one has a list and a selection to
        // clear.
        m_service->finishLoading(QList{kFirst});
        m_preview->loadDisplays();
        m_service->finishLoading(TessalError{QStringLiteral("The X display could not be opened.")});

        QVERIFY(m_preview->displays().isEmpty());
        QCOMPARE(m_preview->selectedDisplayID(), 0u);
        QCOMPARE(m_preview->errorMessage(), QStringLiteral("Could not load displays: The X display could not be opened."));
        QVERIFY(!m_preview->canStart());
        // Without a snapshot nothing can start.
        m_preview->setSelectedDisplayID(kFirst.id);
        // The selection now names a display that was listed before the failure. The start must
        // still be refused, because the old list may not be used after a failed load.
        m_preview->startCapture();
        QVERIFY(m_service->made.isEmpty());
    }

    void loadingWithoutPermissionOnlySaysSo()
    {
        m_service->allowed = false;
        m_preview->loadDisplays();
        // Permission is checked before the service is asked, so no request goes out and the
        // preview never enters the loading state.
        QCOMPARE(m_service->loadRequests, 0);
        QVERIFY(!m_preview->isLoadingDisplays());
        QCOMPARE(m_preview->errorMessage(),
                 QStringLiteral("Make the X display readable for Tessal, then reload the displays."));
    }

    void loadingRunsOnlyWhenIdleAndNotLoading()
    {
        m_preview->loadDisplays();
        m_preview->loadDisplays();
        QCOMPARE(m_service->loadRequests, 1);
        m_service->finishLoading(QList{kFirst});
        // The start is left unconfirmed, so the next load is tried in the starting phase. The
        // request count stays at 1 through both refusals: once for a load in progress, once for a
        // capture in progress.
        m_preview->startCapture();
        m_preview->loadDisplays();
        QCOMPARE(m_service->loadRequests, 1);
    }

    void captureRunsThroughItsPhases()
    {
        // Connected before startOn so that the change to starting is counted. The four signals are
        // starting, running, stopping and idle; loading the displays adds none.
        QSignalSpy phases(m_preview.get(), &ScreenPreview::phaseChanged);
        auto stream = startOn();
        QCOMPARE(stream->display, kFirst);
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::starting);
        QVERIFY(!m_preview->canStart());
        stream->finishStart();
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::running);

        m_preview->stop();
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::stopping);
        QCOMPARE(stream->stopRequests, 1);
        stream->finishStops();
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
        QCOMPARE(phases.size(), 4);
        QVERIFY(m_preview->errorMessage().isEmpty());
        QVERIFY(m_preview->canStart());
    }

    void startIsIgnoredWhenItCannotRun()
    {
        auto stream = running();
        m_preview->startCapture();
        QCOMPARE(m_service->made.size(), 1);

        m_preview->stop();
        stream->finishStops();
        // No listed display has this identifier. Such a start is dropped without a message and
        // without leaving idle, just like the one made while running.
        m_preview->setSelectedDisplayID(1234);
        m_preview->startCapture();
        QCOMPARE(m_service->made.size(), 1);
        QVERIFY(m_preview->errorMessage().isEmpty());
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
    }

    void startWhileLoadingDoesNothing()
    {
        m_preview->loadDisplays();
        m_service->finishLoading(QList{kFirst});
        // The first load leaves a valid list and selection, so the second, unanswered load is the
        // only thing that can hold back the start.
        m_preview->loadDisplays();
        m_preview->startCapture();
        QVERIFY(m_service->made.isEmpty());
        QVERIFY(m_preview->errorMessage().isEmpty());
    }

    void startWithoutPermissionStaysIdle()
    {
        m_preview->loadDisplays();
        m_service->finishLoading(QList{kFirst});
        // Permission is withdrawn after a successful load, which shows that startCapture checks it
        // again and does not rely on the earlier check.
        m_service->allowed = false;
        m_preview->startCapture();
        QVERIFY(m_service->made.isEmpty());
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
        QCOMPARE(m_preview->errorMessage(), QStringLiteral("A readable X display is required. Check DISPLAY and restart Tessal if needed."));
    }

    void failedStartsReturnToIdle()
    {
        m_service->creationFailure = TessalError{QStringLiteral("no stream")};
        // Creation fails inside startCapture, so the preview is idle again by the time the call
        // returns. The second half of the test fails later, when the stream that was made reports
        // on its start.
        QVERIFY(!startOn());
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
        QCOMPARE(m_preview->errorMessage(), kStartFailedPrefix + QStringLiteral("no stream"));

        m_service->creationFailure.reset();
        // The list from startOn is still held, so no new load is needed. The next check shows that
        // a new start clears the old message before its own result is known.
        m_preview->startCapture();
        auto stream = m_service->latest();
        QVERIFY(m_preview->errorMessage().isEmpty());
        stream->finishStart(TessalError{QStringLiteral("no picture")});
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
        QCOMPARE(m_preview->errorMessage(), kStartFailedPrefix + QStringLiteral("no picture"));
        QVERIFY(m_preview->canStart());
    }

    void loadingCompletes_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<int>("loads");
        QTest::newRow("displays listed") << "listed" << expect({"ok"}) << 1;
        // Both callers get their own outcome although the service is asked only once. Dropping the
        // second completion would leave its caller waiting forever.
        QTest::newRow("a running load is joined") << "joined" << expect({"ok", "ok"}) << 1;
        QTest::newRow("no display listed")
            << "empty" << expect({"failed: No display is available. Headless capture is not supported yet."}) << 1;
        QTest::newRow("enumeration fails")
            << "fails" << expect({"failed: Could not load displays: The X display could not be opened."}) << 1;
        QTest::newRow("no permission")
            << "no permission"
            << expect({"failed: Make the X display readable for Tessal, then reload the displays."}) << 0;
        // The one request counted is the load made by running(). The later call asks the service
        // for nothing and still succeeds, since the list in hand stays valid.
        QTest::newRow("a running stream keeps its list") << "running" << expect({"ok"}) << 1;
    }

    void loadingCompletes()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, outcomes);
        QFETCH(int, loads);
        if (scenario == u"running")
            running();
        m_service->allowed = scenario != u"no permission";
        m_preview->loadDisplays(recordOutcome());
        if (scenario == u"joined")
            m_preview->loadDisplays(recordOutcome());
        if (scenario == u"listed" || scenario == u"joined")
            m_service->finishLoading(QList{kFirst});
        else if (scenario == u"empty")
            m_service->finishLoading(QList<CaptureDisplay>{});
        else if (scenario == u"fails")
            m_service->finishLoading(TessalError{QStringLiteral("The X display could not be opened.")});

        // Never from inside a call: only the event loop runs completions.
        QVERIFY(m_outcomes.isEmpty());
        // Runs the queued completions. The empty check just before it proves that they were queued
        // and not called directly, so callers need not expect a completion to run before their
        // request returns.
        QCoreApplication::processEvents();
        QCOMPARE(m_outcomes, outcomes);
        QCOMPARE(m_service->loadRequests, loads);
    }

    void startCompletes_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("outcomes");
        QTest::newRow("reaches running") << "runs" << expect({"ok"});
        QTest::newRow("a start in progress is joined") << "joined" << expect({"ok", "ok"});
        QTest::newRow("already running") << "running" << expect({"ok"});
        // The start fails because the earlier load failed, and its outcome carries that load's
        // message.
        QTest::newRow("nothing listed")
            << "nothing listed" << expect({"failed: Could not load displays: The X display could not be opened."});
        // An empty text marks a refusal or a stop that is not an error. The same holds for a stop
        // during starting and for a start made while stopping.
        QTest::newRow("while loading, no message") << "loading" << expect({"failed: "});
        QTest::newRow("no permission")
            << "no permission"
            << expect({"failed: A readable X display is required. Check DISPLAY and restart Tessal if needed."});
        QTest::newRow("stream cannot be made") << "not made" << expect({"failed: Could not start preview: no stream"});
        QTest::newRow("start fails") << "start fails" << expect({"failed: Could not start preview: no picture"});
        QTest::newRow("stopped while starting, no message") << "stopped" << expect({"failed: "});
        QTest::newRow("stream ends while starting")
            << "ended" << expect({"failed: Screen capture stopped: The captured display is no longer available."});
        QTest::newRow("while stopping, no message") << "stopping" << expect({"failed: "});
    }

    void startCompletes()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, outcomes);
        if (scenario == u"running") {
            running();
            // The capture is already running, so this start has nothing to do and succeeds at
            // once. Only this call carries a completion, hence a single outcome.
            m_preview->startCapture(recordOutcome());
        } else if (scenario == u"stopping") {
            auto stream = running();
            m_preview->stop();
            // The start is refused at this moment and not kept for later: finishing the stop
            // afterwards must not begin a new capture or turn the outcome into a success.
            m_preview->startCapture(recordOutcome());
            stream->finishStops();
        } else if (scenario == u"nothing listed") {
            m_preview->loadDisplays();
            m_service->finishLoading(TessalError{QStringLiteral("The X display could not be opened.")});
            m_preview->startCapture(recordOutcome());
        } else if (scenario == u"loading") {
            m_preview->loadDisplays();
            m_service->finishLoading(QList{kFirst});
            m_preview->loadDisplays();
            m_preview->startCapture(recordOutcome());
        } else if (scenario == u"no permission") {
            m_preview->loadDisplays();
            m_service->finishLoading(QList{kFirst});
            m_service->allowed = false;
            m_preview->startCapture(recordOutcome());
        } else if (scenario == u"not made") {
            // Has a branch of its own because startOn returns no stream here, while the last
            // branch calls methods on the one it gets.
            m_service->creationFailure = TessalError{QStringLiteral("no stream")};
            startOn({kFirst}, recordOutcome());
        } else {
            auto stream = startOn({kFirst}, recordOutcome());
            if (scenario == u"joined")
                m_preview->startCapture(recordOutcome());
            if (scenario == u"start fails") {
                stream->finishStart(TessalError{QStringLiteral("no picture")});
            } else if (scenario == u"ended") {
                stream->endByItself(QStringLiteral("The captured display is no longer available."));
            } else if (scenario == u"stopped") {
                m_preview->stop();
                stream->finishStart(); // late: the start was already over
                stream->finishStops();
            } else {
                // Settles the outcome as a success. The stop that follows comes before the event
                // loop has run the completion, and the expected "ok" shows that the result is
                // fixed when the start ends and not when it is reported.
                stream->finishStart();
                // A later stop reports nothing more.
                m_preview->stop();
                stream->finishStops();
            }
        }

        // Never from inside a call: only the event loop runs completions.
        QVERIFY(m_outcomes.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(m_outcomes, outcomes);
    }

    void aDestroyedPreviewCompletesNothing_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("outcome already known") << "known";
        QTest::newRow("load pending") << "loading";
        QTest::newRow("start pending") << "starting";
    }

    void aDestroyedPreviewCompletesNothing()
    {
        QFETCH(QString, scenario);
        // The capture is already running, so the second start knows its outcome and has only
        // queued it. Destroying the preview must discard the queued completion.
        if (scenario == u"known") {
            running();
            m_preview->startCapture(recordOutcome());
            m_preview.reset();
        } else if (scenario == u"loading") {
            m_preview->loadDisplays(recordOutcome());
            m_preview.reset();
            // The service answers a load whose requester is gone. The answer must neither touch
            // the destroyed preview nor run the completion.
            m_service->finishLoading(QList{kFirst});
        } else {
            auto stream = startOn({kFirst}, recordOutcome());
            // The local pointer keeps the stream alive beyond the preview, so the confirmation
            // below really arrives with no preview to receive it.
            m_preview.reset();
            stream->finishStart();
        }
        QCoreApplication::processEvents();
        QVERIFY(m_outcomes.isEmpty());
    }

    void framesAreRequestedOnlyOfALiveStream_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("requests");
        // A starting stream counts as live, matching the rule that its frames are accepted before
        // the start is confirmed.
        QTest::newRow("starting") << "starting" << 1;
        QTest::newRow("running") << "running" << 1;
        QTest::newRow("stopping") << "stopping" << 0;
        QTest::newRow("idle after a stop") << "stopped" << 0;
        QTest::newRow("idle after the stream ended") << "ended" << 0;
    }

    void framesAreRequestedOnlyOfALiveStream()
    {
        QFETCH(QString, scenario);
        QFETCH(int, requests);
        auto stream = startOn();
        if (scenario != u"starting")
            stream->finishStart();
        if (scenario == u"stopping" || scenario == u"stopped")
            m_preview->stop();
        if (scenario == u"stopped")
            stream->finishStops();
        if (scenario == u"ended")
            stream->endByItself(QStringLiteral("The captured display is no longer available."));
        // The local pointer keeps the stream countable after the preview has let go of it, so a
        // request sent to a stopped or ended stream would show up here.
        m_preview->requestFrame();
        QCOMPARE(stream->frameRequests, requests);
    }

    void statusFilter_data()
    {
        QTest::addColumn<std::optional<CaptureFrameStatus>>("status");
        QTest::addColumn<bool>("withBuffer");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("complete") << std::optional(CaptureFrameStatus::complete) << true << true;
        // The status alone is not enough: a frame without a buffer is neither counted nor
        // forwarded.
        QTest::newRow("complete without picture") << std::optional(CaptureFrameStatus::complete) << false << false;
        QTest::newRow("no status") << std::optional<CaptureFrameStatus>() << true << false;
        QTest::newRow("idle") << std::optional(CaptureFrameStatus::idle) << true << false;
        QTest::newRow("blank") << std::optional(CaptureFrameStatus::blank) << true << false;
        QTest::newRow("suspended") << std::optional(CaptureFrameStatus::suspended) << true << false;
        QTest::newRow("started") << std::optional(CaptureFrameStatus::started) << true << false;
        QTest::newRow("stopped") << std::optional(CaptureFrameStatus::stopped) << true << false;
    }

    void statusFilter()
    {
        QFETCH(std::optional<CaptureFrameStatus>, status);
        QFETCH(bool, withBuffer);
        QFETCH(bool, accepted);

        int forwarded = 0;
        m_preview->setOnFrame([&](const CapturedVideoFrame&) { ++forwarded; });
        auto stream = running();
        stream->deliver(status, withBuffer ? anyBuffer() : nullptr);
        // Counting and forwarding happen inside deliver, so both can be checked without waiting.
        // Only the picture comes later.
        QCOMPARE(m_preview->framesReceived(), qint64(accepted ? 1 : 0));
        QCOMPARE(forwarded, accepted ? 1 : 0);
        // The picture converts off the main thread: give it the time it would need.
        QTest::qWait(accepted ? 0 : 100);
        // This macro passes as soon as the values match. For a rejected frame that is immediately,
        // so the wait above is what gives a wrongly made picture the chance to appear.
        QTRY_COMPARE(m_preview->image().isNull(), !accepted);
    }

    void framesAreSharedAndStampedWhenAccepted()
    {
        std::vector<CapturedVideoFrame> frames;
        m_preview->setOnFrame([&](const CapturedVideoFrame& frame) { frames.push_back(frame); });
        auto stream = startOn();
        const auto buffer = anyBuffer();
        // Accepted while the start is still confirming.
        stream->deliver(CaptureFrameStatus::complete, buffer);
        QCOMPARE(frames.size(), size_t(1));
        // Comparing addresses shows that the handler gets the delivered buffer itself and not a
        // copy of its pixels.
        QCOMPARE(frames[0].buffer.get(), buffer.get());
        // The time is taken from the preview's clock on acceptance; the fake delivers only a
        // status and a buffer.
        QCOMPARE(frames[0].timestamp, m_now);
    }

    void previewIsThrottledToFiveASecond()
    {
        int forwarded = 0;
        m_preview->setOnFrame([&](const CapturedVideoFrame&) { ++forwarded; });
        QSignalSpy images(m_preview.get(), &ScreenPreview::imageChanged);
        auto stream = running();

        // Video-range red.
        stream->deliver(CaptureFrameStatus::complete, solidBuffer(8, 6, 81, 90, 240));
        // The first picture must have arrived before the next frame is sent, otherwise the later
        // counts could not be told apart.
        QTRY_COMPARE(images.size(), 1);
        const QImage first = m_preview->image();
        QCOMPARE(first.size(), QSize(8, 6));
        // The last pixel of an 8 by 6 picture, so a conversion that mishandles strides or stops
        // early shows up. The bounds below leave room for rounding.
        const QColor pixel = first.pixelColor(7, 5);
        QVERIFY2(pixel.red() > 245 && pixel.green() < 10 && pixel.blue() < 10, qPrintable(pixel.name()));

        // Only 100 ms after the first picture, so this white frame is not shown and the preview
        // stays red. It is still counted and forwarded.
        m_now += 100'000'000;
        stream->deliver(CaptureFrameStatus::complete, solidBuffer(8, 6, 235, 128, 128));
        QTest::qWait(100);
        QCOMPARE(images.size(), 1);
        QCOMPARE(m_preview->image().pixelColor(0, 0), pixel);

        // Now 200 ms after the last picture shown, which is just enough: the interval counts from
        // that picture and not from the skipped frame.
        m_now += 100'000'000;
        stream->deliver(CaptureFrameStatus::complete, solidBuffer(8, 6, 235, 128, 128));
        QTRY_COMPARE(images.size(), 2);
        QCOMPARE(m_preview->image().pixelColor(0, 0), QColor(Qt::white));
        QCOMPARE(forwarded, 3);
        QCOMPARE(m_preview->framesReceived(), qint64(3));
    }

    void framesOfAStoppedStreamAreDropped()
    {
        auto stream = running();
        stream->deliver(CaptureFrameStatus::complete, anyBuffer());
        QTRY_VERIFY(!m_preview->image().isNull());
        m_preview->stop();
        // The picture goes at the stop request itself, without waiting for the stream to confirm.
        // The frames delivered below, once while stopping and once when idle, must not bring it
        // back, and the count stays at 1.
        QVERIFY(m_preview->image().isNull());
        stream->deliver(CaptureFrameStatus::complete, anyBuffer());
        stream->finishStops();
        stream->deliver(CaptureFrameStatus::complete, anyBuffer());
        QCOMPARE(m_preview->framesReceived(), qint64(1));
        QVERIFY(m_preview->image().isNull());
    }

    // A picture still converting when the capture stops is never shown.
    void aPictureConvertingAtTheStopIsDropped()
    {
        QSignalSpy images(m_preview.get(), &ScreenPreview::imageChanged);
        auto stream = running();
        stream->deliver(CaptureFrameStatus::complete, anyBuffer());
        // No events are processed between the delivery and the stop, so the converted picture
        // cannot have been taken over yet. The count of 0 also shows that clearing an absent
        // picture emits no signal.
        m_preview->stop();
        QTest::qWait(200);
        QVERIFY(m_preview->image().isNull());
        QCOMPARE(images.size(), 0);
    }

    // The picture is made at the size the window shows it, never larger
    // than the capture, in proportion and with even sides.
    void previewSize_data()
    {
        QTest::addColumn<QSize>("bounds");
        QTest::addColumn<QSize>("shown");
        // A default QSize is invalid and stands for no bounds, which leaves the capture's size
        // unchanged.
        QTest::newRow("the capture's own") << QSize() << QSize(1920, 1080);
        QTest::newRow("a quarter") << QSize(480, 300) << QSize(480, 270);
        // The width limits the result: 200 times 1080 / 1920 is 112.5, lowered to the even 112. In
        // the row above, 480 wide gives exactly 270.
        QTest::newRow("tall bounds") << QSize(200, 1000) << QSize(200, 112);
        QTest::newRow("larger than the capture") << QSize(4000, 3000) << QSize(1920, 1080);
        // The proportional height for a width of 1 would be below one pixel. Each side is raised
        // to 2, so the proportion is given up here.
        QTest::newRow("tiny") << QSize(1, 1) << QSize(2, 2);
    }

    void previewSize()
    {
        QFETCH(QSize, bounds);
        QFETCH(QSize, shown);
        QCOMPARE(ScreenPreview::fittedSize(QSize(1920, 1080), bounds), shown);
    }

    // Nobody sized the preview (no window): a large screen still gives a thumbnail.
    void anUnsizedPreviewOfALargeScreenIsAThumbnail()
    {
        auto stream = running();
        stream->deliver(CaptureFrameStatus::complete, solidBuffer(3840, 2160, 81, 90, 240));
        QTRY_VERIFY(!m_preview->image().isNull());
        const QImage image = m_preview->image();
        // The limit applies although setPreviewSize was never called. A changed limit must keep
        // the 16 to 9 shape of this buffer, or the fitted picture could no longer equal it.
        QCOMPARE(image.size(), ScreenPreview::kLargestDefaultPreview);
        QVERIFY(image.pixelColor(image.width() / 2, image.height() / 2).red() > 240);
    }

    void pictureIsScaledToThePreviewSize()
    {
        m_preview->setPreviewSize(QSize(4, 4));
        auto stream = running();
        // Video-range red, scaled down from 8 by 6.
        stream->deliver(CaptureFrameStatus::complete, solidBuffer(8, 6, 81, 90, 240));
        QTRY_VERIFY(!m_preview->image().isNull());
        // 8 by 6 fitted into 4 by 4 gives 4 by 3, and the odd height is lowered to 2. The pixel
        // checked next is therefore the last one of the picture.
        QCOMPARE(m_preview->image().size(), QSize(4, 2));
        const QColor pixel = m_preview->image().pixelColor(3, 1);
        QVERIFY2(pixel.red() > 245 && pixel.green() < 10 && pixel.blue() < 10, qPrintable(pixel.name()));
    }

    void aRestartCountsAfresh()
    {
        auto first = running();
        first->deliver(CaptureFrameStatus::complete, anyBuffer());
        m_preview->stop();
        first->finishStops();
        // The count returns to 0 here, before the second stream has confirmed its start. Until
        // then it still holds the frames of the stopped capture.
        m_preview->startCapture();
        auto second = m_service->latest();
        QVERIFY(second != first);
        QCOMPARE(m_preview->framesReceived(), qint64(0));
        QVERIFY(m_preview->image().isNull());
        // The first stream's late frames do not count for the second.
        first->deliver(CaptureFrameStatus::complete, anyBuffer());
        QCOMPARE(m_preview->framesReceived(), qint64(0));
    }

    void stopWhileStartingEndsIdle()
    {
        auto stream = startOn();
        m_preview->stop();
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::stopping);
        // The confirmation arrives after the stop was requested, so it must not move the preview
        // to running. Only the finished stop leads on to idle.
        stream->finishStart();
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::stopping);
        // The late start success asks the stream to stop once more.
        QCOMPARE(stream->stopRequests, 2);
        stream->finishStops();
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
        QVERIFY(m_preview->errorMessage().isEmpty());
    }

    void failedStopStillEndsIdle()
    {
        auto stream = running();
        m_preview->stop();
        // A stop that fails must not leave the preview in the stopping phase, where no new capture
        // could start. The error is reported in the message only.
        stream->finishStops(TessalError{QStringLiteral("stuck")});
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
        QCOMPARE(m_preview->errorMessage(), QStringLiteral("The preview stopped with an error: stuck"));
    }

    void serviceInitiatedStop()
    {
        QStringList failures;
        m_preview->setOnFailure([&](const QString& description) { failures.append(description); });
        auto stream = running();
        stream->deliver(CaptureFrameStatus::complete, anyBuffer());
        // The capture goes straight to idle with no stop requested by the preview. The failure
        // handler gets the bare reason, while errorMessage puts its own words before it.
        stream->endByItself(QStringLiteral("The captured display is no longer available."));

        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::idle);
        QVERIFY(m_preview->image().isNull());
        QCOMPARE(m_preview->errorMessage(),
                 QStringLiteral("Screen capture stopped: The captured display is no longer available."));
        QCOMPARE(failures, QStringList{QStringLiteral("The captured display is no longer available.")});
        // The capture size outlives the stream, unlike the picture, which is cleared.
        QCOMPARE(m_preview->captureWidth(), qint64(kFirst.width));
        // The preview let go of the ended stream.
        stream.reset();
        // The service keeps weak pointers only. The test's own reference has to go first, since it
        // would keep the stream alive whatever the preview does.
        QVERIFY(m_service->made.first().expired());
    }

    void stopReportOfAReplacedStreamIsIgnored()
    {
        QStringList failures;
        m_preview->setOnFailure([&](const QString& description) { failures.append(description); });
        auto first = running();
        m_preview->stop();
        first->finishStops();
        m_preview->startCapture();
        m_service->latest()->finishStart();

        // The second stream is running when the first reports its end. The report counts only for
        // the current stream; without that check it would end a healthy capture and raise a false
        // failure.
        first->endByItself(QStringLiteral("late"));
        QVERIFY(failures.isEmpty());
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::running);
        QVERIFY(m_preview->errorMessage().isEmpty());
    }

    void aChangedSelectionWaitsForTheNextStart()
    {
        auto stream = running();
        // The selection changes while the old stream goes on undisturbed. The new display takes
        // effect at the next startCapture, which uses the list already loaded.
        m_preview->setSelectedDisplayID(kSecond.id);
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::running);
        QCOMPARE(stream->stopRequests, 0);
        QVERIFY(!m_preview->canStart());

        m_preview->stop();
        stream->finishStops();
        m_preview->startCapture();
        QCOMPARE(m_service->latest()->display, kSecond);
        QCOMPARE(m_preview->captureWidth(), qint64(800));
    }

    void aVanishedDisplayCannotBeStarted()
    {
        auto stream = running();
        m_preview->setSelectedDisplayID(kSecond.id);
        m_preview->stop();
        stream->finishStops();
        m_preview->loadDisplays();
        // The selected second display is missing from the new list, so the selection moves to the
        // first.
        m_service->finishLoading(QList{kFirst});
        QCOMPARE(m_preview->selectedDisplayID(), kFirst.id);

        // A choice the picker still shows but the enumeration no longer lists.
        m_preview->setSelectedDisplayID(kSecond.id);
        QVERIFY(!m_preview->canStart());
        m_preview->startCapture();
        // The one stream made is that of the first capture, so the refused start did not even
        // reach the service.
        QCOMPARE(m_service->made.size(), 1);
    }

    void stoppingFromTheFrameHandlerLeavesNoPicture()
    {
        auto stream = running();
        // The stop happens inside deliver, while the preview is still handling the frame. After
        // the handler returns, the preview must notice that the capture is ending and not make a
        // picture from that frame. The handler is set after the start, so it also applies to a
        // stream already running.
        m_preview->setOnFrame([this](const CapturedVideoFrame&) { m_preview->stop(); });
        stream->deliver(CaptureFrameStatus::complete, anyBuffer());
        QCOMPARE(m_preview->phase(), ScreenPreview::Phase::stopping);
        QVERIFY(m_preview->image().isNull());
        stream->finishStops();
    }
};

// Creates a QCoreApplication and no GUI, so the tests run without a display. The application
// object provides the event loop that the completions and waits need. The moc include below is
// required because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(ScreenPreviewTest)
#include "tst_ScreenPreview.moc"
