#include "ChromiumPage.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn below gets it so that the browser
// inherits this process's environment.
extern char** environ;

namespace {

// The descriptors the browser reads commands from and writes replies to.
constexpr int kCommandDescriptor = 3;
constexpr int kReplyDescriptor = 4;
// The size of one read, not a limit on a message: longer ones are gathered over several reads.
constexpr qsizetype kReadBytes = 16384;
// How long the browser gets to close by itself before it is killed.
constexpr int kCloseWait = 5000;
// What the page calls to reach the test.
const QString kBinding = QStringLiteral("report");

// Moves a descriptor above the ones the child is given, so that the
// child's dup2 onto 3 and 4 never overwrites one it still has to copy.
UniqueFd abovePipeDescriptors(int fd)
{
    // Takes over the descriptor and closes it on return, leaving only the copy. If pipe2 gave 3
    // and 4, the copies land on 5 or above. A failed fcntl gives -1, which open() catches when it
    // tests the four descriptors together.
    UniqueFd original(fd);
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, kReplyDescriptor + 1));
}

// Builds the switches without the program's name, which open() puts in front as argv[0].
QStringList browserArguments(const QString& profile)
{
    QStringList arguments{
        QStringLiteral("--headless"),
        QStringLiteral("--remote-debugging-pipe"),
        QStringLiteral("--user-data-dir=") + profile,
        QStringLiteral("--no-first-run"),
        QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--mute-audio"),
        // A page that asks for the camera gets chromium's synthetic picture,
        // never a device of this computer.
        QStringLiteral("--use-fake-device-for-media-stream"),
        // No keyring of the desktop for the profile's secrets.
        QStringLiteral("--password-store=basic"),
        // WebRTC on loopback, with the addresses themselves in its candidates.
        QStringLiteral("--allow-loopback-in-peer-connection"),
        // Chromium honours only the last of these switches, so all in one.
        QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,DialMediaRouteProvider,"
                       "OptimizationHints,Translate,AutofillServerCommunication,"
                       "CertificateTransparencyComponentUpdater"),
        // Nothing of its own on the network: no updates, sync, reports,
        // pings or phishing lists.
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-default-apps"),
        QStringLiteral("--disable-extensions"),
        QStringLiteral("--disable-domain-reliability"),
        QStringLiteral("--disable-client-side-phishing-detection"),
        QStringLiteral("--disable-breakpad"),
        QStringLiteral("--metrics-recording-only"),
        QStringLiteral("--no-pings"),
        QStringLiteral("--no-service-autorun"),
        // And what still tries (account and client services, seen looking
        // up their names with all of the above) finds no name and no proxy.
        QStringLiteral("--no-proxy-server"),
        QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND"),
    };
    // Chromium refuses to run its sandbox as root.
    if (geteuid() == 0)
        arguments.append(QStringLiteral("--no-sandbox"));
    // The browser starts on an empty page; the test's page is loaded only after open() has set up
    // the interception of requests.
    arguments.append(QStringLiteral("about:blank"));
    return arguments;
}

// This process's environment with a session bus where nothing listens: the
// browser asks the bus for portals and the keyring, and a bus that starts
// them on demand leaves them running after the test.
std::vector<QByteArray> browserEnvironment(const QString& noBus)
{
    const QByteArray busVariable = "DBUS_SESSION_BUS_ADDRESS=";
    std::vector<QByteArray> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!QByteArray(*entry).startsWith(busVariable))
            environment.emplace_back(*entry);
    }
    environment.push_back(busVariable + "unix:path=" + QFile::encodeName(noBus));
    return environment;
}

} // namespace

ChromiumPage::ChromiumPage()
{
    // A write to a browser that died fails with EPIPE instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
}

ChromiumPage::~ChromiumPage()
{
    // Ends the browser while the pipes and the scratch folder with its profile are still there;
    // members are destroyed only after this body.
    stop();
}

Result<void> ChromiumPage::open(const QByteArray& html)
{
    m_html = html;
    if (!m_scratch.isValid())
        return TessalError{QStringLiteral("No folder for the browser's profile.")};
    int commandPipe[2];
    int replyPipe[2];
    if (pipe2(commandPipe, O_CLOEXEC) != 0)
        return TessalError{QStringLiteral("No pipe for the browser.")};
    UniqueFd commandsIn = abovePipeDescriptors(commandPipe[0]);
    m_commands = abovePipeDescriptors(commandPipe[1]);
    if (pipe2(replyPipe, O_CLOEXEC) != 0)
        return TessalError{QStringLiteral("No pipe for the browser.")};
    m_replies = abovePipeDescriptors(replyPipe[0]);
    UniqueFd repliesOut = abovePipeDescriptors(replyPipe[1]);
    if (!commandsIn || !m_commands || !m_replies || !repliesOut)
        return TessalError{QStringLiteral("No pipe for the browser.")};
    fcntl(m_replies.get(), F_SETFL, fcntl(m_replies.get(), F_GETFL) | O_NONBLOCK);

    const QByteArray log = QFile::encodeName(m_scratch.filePath(QStringLiteral("chromium.log")));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Its chatter (D-Bus, GPU, sandbox) goes to the log, shown when it fails.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, commandsIn.get(), kCommandDescriptor);
    posix_spawn_file_actions_adddup2(&actions, repliesOut.get(), kReplyDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, kReplyDescriptor + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so its helpers go with it; default signal
    // handling and mask, whatever this process set for itself.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const QByteArray executable = QFile::encodeName(kExecutable);
    std::vector<QByteArray> arguments{executable};
    for (const QString& argument : browserArguments(m_scratch.filePath(QStringLiteral("profile"))))
        arguments.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> environment = browserEnvironment(m_scratch.filePath(QStringLiteral("no-bus")));
    std::vector<char*> envp;
    for (QByteArray& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&m_pid, executable.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        return TessalError{QStringLiteral("Could not start %1: %2").arg(kExecutable, QString::fromLocal8Bit(strerror(spawned)))};
    }
    m_replyNotifier = std::make_unique<QSocketNotifier>(m_replies.get(), QSocketNotifier::Read);
    connect(m_replyNotifier.get(), &QSocketNotifier::activated, this, &ChromiumPage::readMessages);

    const auto target = call(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), QStringLiteral("about:blank")}});
    if (!target)
        return target.error();
    const auto attached = call(QStringLiteral("Target.attachToTarget"),
                               {{QStringLiteral("targetId"), target.value().value(QStringLiteral("targetId"))},
                                {QStringLiteral("flatten"), true}});
    if (!attached)
        return attached.error();
    m_session = attached.value().value(QStringLiteral("sessionId")).toString();
    // The camera permission is what lets this origin's peer connections use
    // every local address, loopback among them.
    const QString origin = QString(kPageUrl).chopped(1);
    struct Step {
        QString method;
        QJsonObject params;
        QString session;
    };
    const Step steps[] = {
        {QStringLiteral("Browser.grantPermissions"),
         {{QStringLiteral("origin"), origin}, {QStringLiteral("permissions"), QJsonArray{QStringLiteral("videoCapture")}}},
         {}},
        // The binding's calls are reported only with the runtime domain on.
        {QStringLiteral("Runtime.enable"), {}, m_session},
        {QStringLiteral("Runtime.addBinding"), {{QStringLiteral("name"), kBinding}}, m_session},
        {QStringLiteral("Fetch.enable"),
         {{QStringLiteral("patterns"), QJsonArray{QJsonObject{{QStringLiteral("urlPattern"), QStringLiteral("*")}}}}},
         m_session},
        {QStringLiteral("Page.enable"), {}, m_session},
    };
    for (const Step& step : steps) {
        if (const auto done = call(step.method, step.params, step.session); !done)
            return done.error();
    }
    m_loaded = false;
    const auto navigated = call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), kPageUrl}}, m_session);
    if (!navigated)
        return navigated.error();
    if (const QString error = navigated.value().value(QStringLiteral("errorText")).toString(); !error.isEmpty())
        return failure(QStringLiteral("The page did not load: ") + error);
    if (!QTest::qWaitFor([this] { return m_loaded || m_ended; }, kWait) || !m_loaded)
        return failure(QStringLiteral("The page did not finish loading."));
    return {};
}

Result<QJsonValue> ChromiumPage::evaluate(const QString& expression)
{
    // With awaitPromise a promise is waited for and its settled value returned; returnByValue asks
    // for the value as JSON instead of a handle to an object in the page. The wait is still
    // bounded by kWait in call().
    const auto evaluated = call(QStringLiteral("Runtime.evaluate"),
                                {{QStringLiteral("expression"), expression},
                                 {QStringLiteral("awaitPromise"), true},
                                 {QStringLiteral("returnByValue"), true}},
                                m_session);
    if (!evaluated)
        return evaluated.error();
    // An exception thrown by the expression comes in a successful reply, so it has to be looked
    // for separately from call()'s own errors.
    if (const QJsonObject exception = evaluated.value().value(QStringLiteral("exceptionDetails")).toObject();
        !exception.isEmpty()) {
        // The description of an Error holds its message and stack. A thrown string has none, so
        // the general text is used then.
        const QString description = exception.value(QStringLiteral("exception")).toObject().value(QStringLiteral("description")).toString();
        return TessalError{description.isEmpty() ? exception.value(QStringLiteral("text")).toString() : description};
    }
    // An expression that yields undefined has no value key, and the result is then an undefined
    // QJsonValue, not an error.
    return evaluated.value().value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
}

void ChromiumPage::post(const QString& expression)
{
    // The id is dropped and not put in m_awaited, so handle() takes the reply and adds an error or
    // exception to m_errors. Without awaitPromise, a promise that rejects later is not covered by
    // that reply.
    send(QStringLiteral("Runtime.evaluate"), {{QStringLiteral("expression"), expression}}, m_session);
}

Result<QJsonObject> ChromiumPage::call(const QString& method, const QJsonObject& params, const QString& session)
{
    const int id = send(method, params, session);
    // Registering after the send is early enough: replies are read only from the event loop, which
    // does not run before the wait below.
    m_awaited.insert(id);
    // The answer is looked up again after the wait, so one that arrived together with the
    // browser's end still counts as answered.
    const bool answered = QTest::qWaitFor([&] { return m_answers.contains(id) || m_ended; }, kWait)
                          && m_answers.contains(id);
    // From here on a late reply is treated like that of a post() and does not pile up in
    // m_answers.
    m_awaited.remove(id);
    if (!answered)
        return failure(QStringLiteral("%1: %2").arg(method, m_ended ? QStringLiteral("the browser ended") : QStringLiteral("no reply")));
    const QJsonObject reply = m_answers.take(id);
    if (reply.contains(QStringLiteral("error")))
        return TessalError{QStringLiteral("%1: %2").arg(
            method, reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString())};
    return reply.value(QStringLiteral("result")).toObject();
}

int ChromiumPage::send(const QString& method, const QJsonObject& params, const QString& session)
{
    // Awaited and posted commands draw from one counter, so a reply's id belongs to exactly one
    // command.
    const int id = ++m_lastId;
    QJsonObject command{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
    if (!session.isEmpty())
        command.insert(QStringLiteral("sessionId"), session);
    // The zero byte marks the end of the command. It cannot occur inside, because JSON writes that
    // character as an escape.
    const QByteArray bytes = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\0';
    // The browser reads its pipe all the time, and a command is far smaller
    // than the pipe's buffer: the write does not wait on it.
    qsizetype written = 0;
    // A write may take only part of the bytes, or be interrupted by a signal; the loop goes on
    // from where it stopped. After the browser's end nothing is written, but the id is still
    // returned, and call() then fails at once on m_ended.
    while (!m_ended && written < bytes.size()) {
        const ssize_t result = ::write(m_commands.get(), bytes.constData() + written, size_t(bytes.size() - written));
        if (result < 0 && errno != EINTR)
            end(QStringLiteral("The browser stopped reading commands."));
        else if (result > 0)
            written += result;
    }
    return id;
}

void ChromiumPage::readMessages()
{
    char buffer[kReadBytes];
    for (;;) {
        // Reads until the pipe is empty, has ended or fails, and only then looks for messages,
        // since one message may span several reads.
        const ssize_t result = ::read(m_replies.get(), buffer, sizeof buffer);
        if (result > 0) {
            m_incoming.append(buffer, result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        // The messages received before the end are still handled below, so a last reply is not
        // lost.
        if (result == 0)
            end(QStringLiteral("The browser ended."));
        break;
    }
    qsizetype terminator;
    // Only text up to a zero byte is complete. With "A", zero, "B" in the buffer, A is handled and
    // B stays until its own zero arrives.
    while ((terminator = m_incoming.indexOf('\0')) >= 0) {
        const QJsonDocument message = QJsonDocument::fromJson(m_incoming.first(terminator));
        // Removed before it is handled, because a slot connected to reported() may run the event
        // loop and come back here; the same message would then be handled twice.
        m_incoming.remove(0, terminator + 1);
        handle(message.object());
    }
}

void ChromiumPage::handle(const QJsonObject& message)
{
    // A message with an id answers a command; one without is an event.
    if (message.contains(QStringLiteral("id"))) {
        const int id = message.value(QStringLiteral("id")).toInt();
        if (m_awaited.contains(id)) {
            m_answers.insert(id, message);
            return;
        }
        const QJsonObject result = message.value(QStringLiteral("result")).toObject();
        // Nobody waits for this reply, so a failure is recorded in m_errors, where it would
        // otherwise vanish. Successful results are dropped.
        if (message.contains(QStringLiteral("error")))
            m_errors.append(message.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString());
        else if (result.contains(QStringLiteral("exceptionDetails")))
            m_errors.append(result.value(QStringLiteral("exceptionDetails"))
                                .toObject()
                                .value(QStringLiteral("exception"))
                                .toObject()
                                .value(QStringLiteral("description"))
                                .toString());
        return;
    }
    const QString method = message.value(QStringLiteral("method")).toString();
    const QJsonObject params = message.value(QStringLiteral("params")).toObject();
    // The payload is passed on as the string the page gave. The name is compared so that calls of
    // another binding are not reported.
    if (method == u"Runtime.bindingCalled" && params.value(QStringLiteral("name")).toString() == kBinding)
        Q_EMIT reported(params.value(QStringLiteral("payload")).toString());
    else if (method == u"Fetch.requestPaused")
        serve(params);
    else if (method == u"Page.loadEventFired")
        m_loaded = true;
}

// Every request of the page stops here: the page itself is answered with
// the test's HTML, anything else (a favicon, say) is refused.
void ChromiumPage::serve(const QJsonObject& paused)
{
    const QJsonValue request = paused.value(QStringLiteral("requestId"));
    if (paused.value(QStringLiteral("request")).toObject().value(QStringLiteral("url")).toString() != kPageUrl) {
        // Answered with send(), not call(): this runs while a message is being handled, and
        // waiting here would nest another event loop. If the command fails, handle() records it.
        send(QStringLiteral("Fetch.failRequest"),
             {{QStringLiteral("requestId"), request}, {QStringLiteral("errorReason"), QStringLiteral("BlockedByClient")}},
             m_session);
        return;
    }
    // The charset makes the browser read the bytes as UTF-8 whatever the HTML itself declares, so
    // the test has to supply UTF-8.
    const QJsonArray headers{QJsonObject{{QStringLiteral("name"), QStringLiteral("Content-Type")},
                                         {QStringLiteral("value"), QStringLiteral("text/html; charset=utf-8")}}};
    // The protocol carries the body as base64 because the bytes may not be valid text inside a
    // JSON string.
    send(QStringLiteral("Fetch.fulfillRequest"),
         {{QStringLiteral("requestId"), request},
          {QStringLiteral("responseCode"), 200},
          {QStringLiteral("responseHeaders"), headers},
          {QStringLiteral("body"), QString::fromLatin1(m_html.toBase64())}},
         m_session);
}

void ChromiumPage::end(const QString& why)
{
    // Both a failed write and the end of the replies lead here; only the first reason is kept.
    if (m_ended)
        return;
    m_ended = true;
    m_errors.append(why);
    // A pipe at its end stays readable, so an enabled notifier would fire again and again.
    if (m_replyNotifier)
        m_replyNotifier->setEnabled(false);
}

TessalError ChromiumPage::failure(const QString& reason) const
{
    QFile log(m_scratch.filePath(QStringLiteral("chromium.log")));
    // A log that cannot be opened counts as empty, so the reason itself is still reported. Only
    // the last 2000 bytes are shown.
    const QByteArray text = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    return TessalError{reason + QStringLiteral("\nThe browser's log ends:\n") + QString::fromUtf8(text.right(2000))};
}

void ChromiumPage::stop()
{
    // Covers a browser that was not started and a second call. The test also protects the kills
    // below: with m_pid at -1, -m_pid would be process 1, and with 0 it would be this process's
    // own group.
    if (m_pid <= 0)
        return;
    // Asks for an orderly exit without waiting for the reply; the loop below watches the process
    // instead.
    if (!m_ended)
        send(QStringLiteral("Browser.close"), {}, {});
    // The notifier goes before the descriptor it watches is closed.
    m_replyNotifier.reset();
    m_commands.reset();
    m_replies.reset();
    const QDeadlineTimer deadline(kCloseWait);
    // With WNOHANG the result is 0 while the browser still runs. Its pid means it has exited and
    // been reaped, an error means there is nothing to wait for; both end the loop.
    while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
        if (deadline.hasExpired()) {
            // The negative number addresses the whole group. The waitpid after it blocks until the
            // killed browser is reaped, so that no zombie is left.
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            break;
        }
        // Polls every 10 ms, so about 500 times at most before the 5000 ms of kCloseWait are over.
        QThread::msleep(10);
    }
    // Helpers that outlived the browser are of no use to anyone.
    kill(-m_pid, SIGKILL);
    m_pid = -1;
}
