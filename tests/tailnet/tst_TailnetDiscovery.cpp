/*
 * Runs a discovery object against a shell script that plays the tailscale command, and checks the
 * status text, backend, flags and device directory it ends up with. A test first writes the script
 * and the JSON it prints into a temporary folder, then builds the discovery object from settings
 * that point there, starts a refresh and spins the event loop until the completion runs. Script
 * and JSON are read afresh at each run, so a test can swap them between two refreshes to see what
 * a later result keeps or replaces. The environment set up before the first test must be in place,
 * because the script refuses to run without it.
 */
#include "tailnet/TailnetDiscovery.h"

#include "../support/BusyGlobalPool.h"
#include "../support/DirectoryFixtures.h"
#include "../support/TailscaleStatusJson.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>

#include <sys/types.h>

using namespace tailscale_json;
using namespace std::chrono_literals;

namespace {

// Generous: the sanitizer build is slow and the machine is shared.
constexpr int kWaitMs = 30000;

const QString kNotInstalled = QStringLiteral("Install Tailscale on this computer to find your devices.");
const QString kTimedOut = QStringLiteral("Tailscale did not respond. Open Tailscale and try Refresh.");
// Reached in two ways: by a finished output that is one byte too long, and by an output that
// outgrows the limit while the tool is still running.
const QString kSizeLimit = QStringLiteral("Tailscale status exceeded the size limit.");

// A stand-in for the Tailscale tool: a shell script in a private folder that
// checks how it was called, counts its runs and prints status.json. Its
// output file goes to a folder of its own, so a file left behind is seen.
class FakeTool {
public:
    FakeTool()
    {
        // Made up front because settings() names this folder as the output directory and
        // leftoverOutputFiles() lists it.
        QDir(m_dir.path()).mkdir(QStringLiteral("out"));
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // body runs after the checks; without one the script prints status.json.
    void write(const QByteArray& body = QByteArrayLiteral("cat \"$HERE/status.json\""), const QString& name = QStringLiteral("tailscale"))
    {
        // Truncate lets a test replace the script between two refreshes. The runs file is left
        // alone, so the count goes on across the change.
        QFile script(path(name));
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Each check has its own exit code, and a failed one ends the script before the run is
        // counted. A wrong call therefore shows up as a failed refresh and as a missing run. HERE
        // is set inside the script, so the body can reach the folder without relying on an
        // argument or a variable from outside.
        script.write("#!/bin/sh\n"
                     "HERE='" + QFile::encodeName(m_dir.path()) + "'\n"
                     "[ \"$#\" -eq 2 ] && [ \"$1\" = status ] && [ \"$2\" = --json ] || exit 91\n"
                     "[ \"$TAILSCALE_BE_CLI\" = 1 ] || exit 92\n"
                     "[ \"$TESSAL_TEST_MARKER\" = kept ] || exit 93\n"
                     "echo run >> \"$HERE/runs\"\n"
                     + body + "\n");
        // Closing writes out the buffered text and gives up the write handle. Linux refuses to
        // execute a file that is still open for writing.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void setStatus(const QByteArray& json)
    {
        // The script reads this file when it runs, so new content takes effect at the next
        // refresh, even for a discovery object that already exists.
        QFile file(path(QStringLiteral("status.json")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }

    int runs() const
    {
        // Every accepted call appends one line, so the line breaks are the runs. No file means
        // that no call got past the checks, which counts as 0.
        QFile file(path(QStringLiteral("runs")));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

    // Hidden files are listed too, so an output file with a leading dot would not go unnoticed.
    QStringList leftoverOutputFiles() const { return QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden); }

    // The pid the script recorded with `echo $$ > "$HERE/pid"`, once it is there.
    pid_t recordedPid() const
    {
        // Gives 0 while the file is missing, and also while it exists but is still empty, since
        // toInt() turns empty text into 0. Callers must wait for or check a value above 0, because
        // kill() takes pid 0 to mean the caller's own process group.
        QFile file(path(QStringLiteral("pid")));
        return file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toInt()) : 0;
    }

    // The default of 20 s lies below kWaitMs, so a tool that hangs by mistake ends in the time-out
    // status, which says more than a wait that ran out. The 10 ms poll keeps the tests quick.
    TailscaleTool::Settings settings(std::chrono::milliseconds timeLimit = 20s) const
    {
        TailscaleTool::Settings settings;
        // The first path does not exist, so each successful refresh also shows that the search
        // goes on to the next entry.
        settings.searchPaths = {path(QStringLiteral("missing")), path(QStringLiteral("tailscale"))};
        settings.outputDirectory = path(QStringLiteral("out"));
        settings.timeLimit = timeLimit;
        settings.pollInterval = 10ms;
        return settings;
    }

private:
    // Deletes the folder when the tool goes away. Tests declare the tool before the discovery
    // object, so the folder is still there while discovery is being destroyed.
    QTemporaryDir m_dir;
};

// Refreshes and waits, with the event loop running, until the completion ran.
bool refreshAndWait(TailnetDiscovery& discovery)
{
    bool done = false;
    discovery.refresh(fixtures::kHostFingerprint, [&done] { done = true; });
    // Gives false when kWaitMs passes first, so callers wrap the call in QVERIFY.
    return QTest::qWaitFor([&done] { return done; }, kWaitMs);
}

// Signal 0 delivers nothing and merely asks whether the pid exists. errno is checked as well
// because kill() also fails with EPERM for a live process of another user.
bool processIsGone(pid_t pid)
{
    // A zombie still answers kill(); only a reaped child is gone.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

QJsonObject withBackend(const QString& backend)
{
    // insert() replaces the value already stored under the key, so the result differs from
    // running() in its backend state alone.
    QJsonObject status = running();
    status.insert(QLatin1StringView("BackendState"), backend);
    return status;
}

} // namespace

// The tests share no fields. What carries over from one to the next is the process environment set
// in initTestCase().
class TailnetDiscoveryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The tool must get TAILSCALE_BE_CLI=1 in place of ours, and the rest of our environment.
        qputenv("TAILSCALE_BE_CLI", "0");
        // Without this marker the script exits with 93, so a tool started with a stripped
        // environment would fail the refreshes that should succeed.
        qputenv("TESSAL_TEST_MARKER", "kept");
    }

    void initialState()
    {
        // No refresh is asked for, so these are the values shown before any result has arrived.
        TailnetDiscovery discovery;
        QCOMPARE(discovery.status(), QStringLiteral("Checking Tailscale…"));
        QCOMPARE(discovery.backend(), QStringLiteral("Unknown"));
        QVERIFY(!discovery.refreshing());
        QVERIFY(!discovery.current());
        QVERIFY(!discovery.directory().has_value());
        // Pins the order as well as the paths: /usr/bin comes before /usr/local/bin.
        QCOMPARE(TailscaleTool::defaultSearchPaths(),
                 QStringList({QStringLiteral("/usr/bin/tailscale"), QStringLiteral("/usr/local/bin/tailscale")}));
    }

    void showsTheDevices_data()
    {
        QTest::addColumn<int>("peerCount");
        QTest::addColumn<QString>("status");
        // This computer counts as a device, so no peers gives 1 and the singular wording, and two
        // peers give 3.
        QTest::newRow("no peers") << 0 << QStringLiteral("1 device shown from Tailscale");
        QTest::newRow("one peer") << 1 << QStringLiteral("2 devices shown from Tailscale");
        QTest::newRow("two peers") << 2 << QStringLiteral("3 devices shown from Tailscale");
    }

    void showsTheDevices()
    {
        QFETCH(int, peerCount);
        QFETCH(QString, status);
        QJsonObject peers;
        // Each peer needs its own key, k0, k1 and so on, because a repeated key would replace the
        // earlier entry and lower the count.
        for (int i = 0; i < peerCount; ++i)
            peers.insert(QStringLiteral("k%1").arg(i), node(QStringLiteral("p%1").arg(i), QStringLiteral("Peer %1").arg(i)));
        FakeTool tool;
        tool.write();
        tool.setStatus(bytes(running(peers)));

        TailnetDiscovery discovery(tool.settings());
        // Attached before the refresh so that the change to refreshing is counted along with the
        // change back.
        QSignalSpy refreshing(&discovery, &TailnetDiscovery::refreshingChanged);
        QVERIFY(refreshAndWait(discovery));
        QCOMPARE(discovery.status(), status);
        QVERIFY(discovery.current());
        QCOMPARE(discovery.backend(), QStringLiteral("Running"));
        QVERIFY(discovery.directory().has_value());
        QCOMPARE(discovery.directory()->sourceFingerprint, fixtures::kHostFingerprint);
        QCOMPARE(discovery.directory()->local.id, QStringLiteral("self-id"));
        // The local device is held apart from the peers: with two peers the list has 2 entries
        // while the status speaks of 3 devices.
        QCOMPARE(discovery.directory()->peers.size(), peerCount);
        QVERIFY(!discovery.refreshing());
        QCOMPARE(refreshing.count(), 2); // on, then off
        QVERIFY(tool.leftoverOutputFiles().isEmpty());
    }

    // Other blocking work filling Qt's global pool does not hold up the tool.
    void busyGlobalPoolDoesNotDelayARefresh()
    {
        FakeTool tool;
        tool.write();
        tool.setStatus(bytes(running()));
        TailnetDiscovery discovery(tool.settings());
        BusyGlobalPool busy;
        // Checked before the refresh, since with a free thread left in the pool a pass would prove
        // nothing.
        QVERIFY(busy.holdsAll());
        QVERIFY(refreshAndWait(discovery));
        QVERIFY(discovery.current());
    }

    // The tool writes into a new file of the owner's alone, named as promised.
    void outputFile()
    {
        FakeTool tool;
        // The script looks up its own standard output while the file still exists. $$ stays the
        // pid of the main shell even inside the command substitution, so the link leads to the
        // output file; /proc/self would lead to the pipe of the substitution. stat then prints the
        // mode in octal, followed by the path.
        tool.write("stat -c '%a %n' \"$(readlink /proc/$$/fd/1)\" > \"$HERE/seen\"\ncat \"$HERE/status.json\"");
        tool.setStatus(bytes(running()));
        TailnetDiscovery discovery(tool.settings());
        QVERIFY(refreshAndWait(discovery));
        QVERIFY(discovery.current());

        QFile seen(tool.path(QStringLiteral("seen")));
        QVERIFY(seen.open(QIODevice::ReadOnly));
        const QString line = QString::fromUtf8(seen.readAll().trimmed());
        // Mode 600 means read and write for the owner alone. The name ends in a UUID with
        // upper-case digits in groups of 8-4-4-4-12. The folder is escaped because a temporary
        // path may hold characters with a meaning in a pattern.
        const QRegularExpression expected(
            QStringLiteral("^600 ") + QRegularExpression::escape(tool.path(QStringLiteral("out")))
            + QStringLiteral("/tessal-status-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.json$"));
        QVERIFY2(expected.match(line).hasMatch(), qPrintable(line));
        QVERIFY(tool.leftoverOutputFiles().isEmpty());
    }

    // Every failure keeps the directory and backend of the refresh before it.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("status");

        const QByteArray printStatus = QByteArrayLiteral("cat \"$HERE/status.json\"");
        QJsonObject withoutSelf = running();
        withoutSelf.remove(QLatin1StringView("Self"));
        QJsonObject localWithoutTailnetAddress = running();
        localWithoutTailnetAddress.insert(QLatin1StringView("Self"),
                                          node(QStringLiteral("self-id"), QStringLiteral("Host"), {QStringLiteral("192.168.1.4")}));

        // An empty script means: no executable tool at all.
        QTest::newRow("no tool") << QByteArray() << QByteArray() << kNotInstalled;
        // The script prints valid JSON before it fails, so this row shows that the exit code
        // outweighs the output.
        QTest::newRow("non-zero exit") << QByteArrayLiteral("echo '{}'; exit 1") << QByteArray()
                                       << QStringLiteral("Could not read Tailscale status. Open Tailscale and try Refresh.");
        QTest::newRow("killed by a signal") << QByteArrayLiteral("kill -TERM $$") << QByteArray()
                                            << QStringLiteral("Could not read Tailscale status. Open Tailscale and try Refresh.");
        // The tool exits with 0 here but prints plain text. That text has a message of its own and
        // must not end up as Invalid JSON.
        QTest::newRow("GUI failure")
            << printStatus << QByteArrayLiteral("The Tailscale GUI failed to start: no display\n")
            << QStringLiteral("Tailscale couldn’t provide device information. Open Tailscale, start Tessal Host again, then try Refresh.");
        QTest::newRow("invalid JSON") << printStatus << QByteArrayLiteral("{\"BackendState\":") << QStringLiteral("Invalid JSON");
        // Peer is an array where an object belongs. An empty object is no failure, as the rows of
        // notReady_data() show.
        QTest::newRow("wrong shape") << printStatus << QByteArrayLiteral("{\"Peer\":[]}") << QStringLiteral("Invalid Tailscale status");
        QTest::newRow("running without Self") << printStatus << bytes(withoutSelf)
                                              << QStringLiteral("Tailscale did not report this computer. Try Refresh.");
        QTest::newRow("local device without a Tailscale address")
            << printStatus << bytes(localWithoutTailnetAddress) << QStringLiteral("Invalid device directory entry.");
        // The partner of sizeLimitIsInclusive(), which accepts exactly one byte less.
        QTest::newRow("one byte over the size limit") << printStatus << paddedTo(running(), kMaximumStatusBytes + 1) << kSizeLimit;
    }

    void failures()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, output);
        QFETCH(QString, status);

        // Starts with a refresh that succeeds, so there is a directory and a backend that the
        // failure could wrongly clear.
        FakeTool tool;
        tool.write();
        tool.setStatus(bytes(running()));
        TailnetDiscovery discovery(tool.settings());
        QVERIFY(refreshAndWait(discovery));
        QVERIFY(discovery.current());
        // A copy, so it still holds the old value if the second refresh changes the directory.
        const auto earlier = discovery.directory();

        if (script.isEmpty())
            QVERIFY(QFile::remove(tool.path(QStringLiteral("tailscale"))));
        else
            tool.write(script);
        tool.setStatus(output);
        // Created after the first refresh, so the change that one made is not counted and 0 is the
        // right number below.
        QSignalSpy directoryChanges(&discovery, &TailnetDiscovery::directoryChanged);
        QVERIFY(refreshAndWait(discovery));

        // The expected text need only be the beginning, which leaves room for details after it.
        QVERIFY2(discovery.status().startsWith(status), qPrintable(discovery.status()));
        QVERIFY(!discovery.current());
        QVERIFY(!discovery.refreshing());
        QCOMPARE(discovery.directory(), earlier);
        QCOMPARE(directoryChanges.count(), 0);
        QCOMPARE(discovery.backend(), QStringLiteral("Running"));
        QVERIFY(tool.leftoverOutputFiles().isEmpty());
    }

    void toolThatCannotBeExecutedIsSkipped()
    {
        FakeTool tool;
        tool.write();
        tool.setStatus(bytes(running()));
        // The file stays in place and only loses its execute permission. Being the last search
        // path, it leaves nothing to run, hence the same status as a missing tool.
        QVERIFY(QFile::setPermissions(tool.path(QStringLiteral("tailscale")), QFile::ReadOwner | QFile::WriteOwner));
        TailnetDiscovery discovery(tool.settings());
        QVERIFY(refreshAndWait(discovery));
        QCOMPARE(discovery.status(), kNotInstalled);
        QCOMPARE(tool.runs(), 0);
    }

    void sizeLimitIsInclusive()
    {
        FakeTool tool;
        tool.write();
        // The padded document is exactly as long as allowed and must still be parsed and shown.
        tool.setStatus(paddedTo(running(), kMaximumStatusBytes));
        TailnetDiscovery discovery(tool.settings());
        QVERIFY(refreshAndWait(discovery));
        QCOMPARE(discovery.status(), QStringLiteral("1 device shown from Tailscale"));
    }

    // A tool that does not finish is killed and reaped, and its file removed:
    // at the time limit, or as soon as its output passes the size limit.
    void runawayToolIsKilled_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("timeLimitMs");
        QTest::addColumn<QString>("status");
        // exec replaces the shell with sleep under the same pid. The recorded pid is thus the
        // process to be killed, and no sleep lives on as a child of a dead shell.
        QTest::newRow("never exits") << QByteArrayLiteral("echo $$ > \"$HERE/pid\"\nexec sleep 120") << 300 << kTimedOut;
        // 2097153 bytes are 2 MiB and one more. The time limit of 120 s is far beyond the 30 s
        // that refreshAndWait() allows, so the row can pass only if the size ends the run, not the
        // clock.
        QTest::newRow("output grows past the limit")
            << QByteArrayLiteral("echo $$ > \"$HERE/pid\"\nhead -c 2097153 /dev/zero\nexec sleep 120") << 120000 << kSizeLimit;
    }

    void runawayToolIsKilled()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, timeLimitMs);
        QFETCH(QString, status);
        FakeTool tool;
        tool.write(script);
        TailnetDiscovery discovery(tool.settings(std::chrono::milliseconds(timeLimitMs)));
        QVERIFY(refreshAndWait(discovery));
        QCOMPARE(discovery.status(), status);
        QVERIFY(!discovery.current());
        // Read after the completion: by then the child must already be killed and reaped and its
        // file removed, as nothing here waits for that any more.
        const pid_t child = tool.recordedPid();
        QVERIFY(child > 0);
        QVERIFY(processIsGone(child));
        QVERIFY(tool.leftoverOutputFiles().isEmpty());
    }

    void notReady_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("status");
        // Stopped has a text of its own. The other two rows name the state in brackets, and a
        // missing state reads as Unknown.
        QTest::newRow("stopped") << bytes(withBackend(QStringLiteral("Stopped"))) << QStringLiteral("Stopped")
                                 << QStringLiteral("Connect Tailscale to find your devices.");
        QTest::newRow("needs login") << bytes(withBackend(QStringLiteral("NeedsLogin"))) << QStringLiteral("NeedsLogin")
                                     << QStringLiteral("Tailscale is not ready (NeedsLogin).");
        QTest::newRow("no backend state") << QByteArrayLiteral("{}") << QStringLiteral("Unknown")
                                          << QStringLiteral("Tailscale is not ready (Unknown).");
    }

    // Not ready is no failure: the backend is taken, the directory kept.
    void notReady()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, backend);
        QFETCH(QString, status);
        FakeTool tool;
        tool.write();
        tool.setStatus(bytes(running()));
        TailnetDiscovery discovery(tool.settings());
        QVERIFY(refreshAndWait(discovery));
        const auto earlier = discovery.directory();
        // Without this check, two empty directories would compare equal below and prove nothing.
        QVERIFY(earlier.has_value());

        tool.setStatus(output);
        QVERIFY(refreshAndWait(discovery));
        QCOMPARE(discovery.backend(), backend);
        QCOMPARE(discovery.status(), status);
        QVERIFY(!discovery.current());
        QCOMPARE(discovery.directory(), earlier);
    }

    // The second call runs no tool of its own and finishes after the first applied its result.
    void backToBackRefreshesRunTheToolOnce()
    {
        FakeTool tool;
        tool.write();
        tool.setStatus(bytes(running()));
        TailnetDiscovery discovery(tool.settings());

        QStringList seen;
        // Each completion notes the status at the moment it runs, so the list shows both the order
        // of the calls and whether the result was already applied.
        discovery.refresh(fixtures::kHostFingerprint, [&] { seen.append(QStringLiteral("first ") + discovery.status()); });
        discovery.refresh(fixtures::kHostFingerprint, [&] { seen.append(QStringLiteral("second ") + discovery.status()); });
        // Both checks come before the event loop runs again: refresh() has returned with the work
        // under way and has called neither completion itself.
        QVERIFY(discovery.refreshing());
        QVERIFY(seen.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return seen.size() == 2; }, kWaitMs));
        QCOMPARE(seen, QStringList({QStringLiteral("first 1 device shown from Tailscale"),
                                    QStringLiteral("second 1 device shown from Tailscale")}));
        QVERIFY(!discovery.refreshing());
        QCOMPARE(tool.runs(), 1);

        // Once it is over, the next refresh reads the tool again.
        QVERIFY(refreshAndWait(discovery));
        QCOMPARE(tool.runs(), 2);
    }

    // The tool waits for a file that only a timer of the main loop creates, so
    // the refresh can only succeed while the main loop keeps running.
    void mainLoopRunsWhileTheToolRuns()
    {
        FakeTool tool;
        // Looks for the file every 20 ms. If the main loop were blocked, the file would not appear
        // and the refresh would end at the time limit instead.
        tool.write("while [ ! -e \"$HERE/go\" ]; do sleep 0.02; done\ncat \"$HERE/status.json\"");
        tool.setStatus(bytes(running()));
        TailnetDiscovery discovery(tool.settings());

        int ticks = 0;
        QTimer timer;
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [&] {
            // Equality makes the file once, at the third tick, about 60 ms in. Opening it for
            // writing creates it, and the script asks for no content. The timer ticks on, hence
            // the later check for 3 or more.
            if (++ticks == 3) {
                QFile go(tool.path(QStringLiteral("go")));
                QVERIFY(go.open(QIODevice::WriteOnly));
            }
        });
        timer.start();
        QVERIFY(refreshAndWait(discovery));
        QVERIFY(ticks >= 3);
        QCOMPARE(discovery.status(), QStringLiteral("1 device shown from Tailscale"));
    }

    // Going away mid-refresh kills the tool and removes its file; the completion never runs.
    void destroyedWhileTheToolRuns()
    {
        FakeTool tool;
        tool.write("echo $$ > \"$HERE/pid\"\nexec sleep 120");
        // Held by pointer so that the test can destroy it at a chosen moment.
        auto discovery = std::make_unique<TailnetDiscovery>(tool.settings());
        bool completed = false;
        discovery->refresh(fixtures::kHostFingerprint, [&completed] { completed = true; });
        // Waits until the script has really started; destroying the object earlier would leave no
        // process to check.
        QTRY_VERIFY_WITH_TIMEOUT(tool.recordedPid() > 0, kWaitMs);
        const pid_t child = tool.recordedPid();

        // The checks follow directly, with no event loop between, so the destructor itself must
        // have killed and reaped the child and removed the file before it returns.
        discovery.reset();
        QVERIFY(processIsGone(child));
        QVERIFY(tool.leftoverOutputFiles().isEmpty());
        // Runs the event loop for a moment, so a completion that was still queued would get its
        // chance to run and be noticed.
        QTest::qWait(50);
        QVERIFY(!completed);
    }
};

// Sets up a QCoreApplication, which gives the tests an event loop without needing a display.
QTEST_GUILESS_MAIN(TailnetDiscoveryTest)
#include "tst_TailnetDiscovery.moc"
