#pragma once

#include "common/Result.h"
#include "platform/linux/UniqueFd.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include <sys/types.h>

// Debian's chromium, headless, with one page of the test's own, for tests in
// which a browser is the far end of the host's video. It is driven through
// the DevTools protocol on two pipes (--remote-debugging-pipe: commands go in
// on the child's descriptor 3, replies and events come out on 4, each one a
// JSON object ended by a NUL byte), so it opens no port. The page is handed
// to the browser from an intercepted request, never fetched, at a loopback
// origin that is allowed the camera: chromium offers WebRTC host candidates
// on 127.0.0.1 only to a page that may use a camera or microphone (the
// camera it gets is chromium's synthetic one). Nothing the browser would
// fetch by itself gets a name resolved or a proxy, and it has no session bus
// to start portals on.
//
// Main thread only; its waits run the event loop. Owns the browser process
// (with its helpers, in a process group of their own), its profile folder
// and both pipes; the destructor kills the browser and reaps it.
class ChromiumPage : public QObject {
    Q_OBJECT

public:
    // The browser itself: the /usr/bin/chromium wrapper adds flags of its own
    // (remote extensions, service keys) that this must not have.
    static inline const QString kExecutable = QStringLiteral("/usr/lib/chromium/chromium");
    // Where the page appears to come from: loopback is a secure origin, and
    // nothing listens on port 9 or is asked, since the request is intercepted.
    static inline const QString kPageUrl = QStringLiteral("http://127.0.0.1:9/");
    // Generous: the browser starts on a shared two-core machine beside a
    // sanitized host.
    static constexpr int kWait = 30'000;

    ChromiumPage();
    ~ChromiumPage() override;

    // Starts the browser and loads `html` as its page. The page may call
    // report(text) with a string, which arrives here as reported(text).
    Result<void> open(const QByteArray& html);
    // Runs `expression` in the page and returns its value as JSON (a
    // promise's, once it settles); an exception is an error.
    Result<QJsonValue> evaluate(const QString& expression);
    // Runs `expression` in the page without waiting; an exception or failure
    // lands in errors().
    void post(const QString& expression);

    // What went wrong outside a wait: exceptions of posted scripts, requests
    // refused, the browser ending early.
    const QStringList& errors() const { return m_errors; }

Q_SIGNALS:
    void reported(const QString& text);

private:
    // A command's reply: its "result", or the protocol's error message.
    Result<QJsonObject> call(const QString& method, const QJsonObject& params = {}, const QString& session = {});
    int send(const QString& method, const QJsonObject& params, const QString& session);
    void readMessages();
    void handle(const QJsonObject& message);
    void serve(const QJsonObject& paused);
    void end(const QString& why);
    // The reason with the end of the browser's own log, where it says more.
    TessalError failure(const QString& reason) const;
    void stop();

    QTemporaryDir m_scratch;
    QByteArray m_html;
    pid_t m_pid = -1;
    UniqueFd m_commands;
    UniqueFd m_replies;
    std::unique_ptr<QSocketNotifier> m_replyNotifier;
    QByteArray m_incoming;
    int m_lastId = 0;
    QSet<int> m_awaited;
    QHash<int, QJsonObject> m_answers;
    QString m_session;
    bool m_loaded = false;
    bool m_ended = false;
    QStringList m_errors;
};
