// A wlroots screen copy stopped while its connection waits for a compositor
// that took the connection but never answers: a plain listening Unix socket
// in a folder of the test's own stands for it (WAYLAND_DISPLAY as a path).
#include "platform/linux/UniqueFd.h"
#include "platform/linux/wlroots/ScreencopyFrames.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace {

constexpr int kWaitMs = 10000;
// The connection's own limit is WaylandClient::kAnswerLimit (2 s) a round
// trip; a stop must not wait for it. Generous for a loaded machine.
constexpr qint64 kPromptMs = 1000;

// A Unix socket that listens and never accepts.
UniqueFd silentCompositor(const QString& path)
{
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toUtf8();
    if (!listener || size_t(name.size()) >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener.get(), 8) != 0)
        return {};
    return listener;
}

} // namespace

class ScreencopyFramesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stopDuringConnectReturnsAtOnce()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("wayland-silent"));
        const UniqueFd listener = silentCompositor(path);
        QVERIFY(listener);
        qputenv("WAYLAND_DISPLAY", path.toUtf8());

        ScreencopyFrames frames(QStringLiteral("HEADLESS-1"), QSize(64, 64), 30, 3, false);
        bool completed = false;
        frames.start([&completed](const Result<void>&) { completed = true; });
        // The copying thread has connected once its connection waits to be accepted.
        pollfd pending{listener.get(), POLLIN, 0};
        QCOMPARE(::poll(&pending, 1, kWaitMs), 1);

        QElapsedTimer clock;
        clock.start();
        frames.stop();
        QVERIFY2(clock.elapsed() < kPromptMs, qPrintable(QStringLiteral("stop took %1 ms").arg(clock.elapsed())));
        // Nothing is reported after a stop.
        QTest::qWait(100);
        QVERIFY(!completed);
    }
};

QTEST_GUILESS_MAIN(ScreencopyFramesTest)
#include "tst_ScreencopyFrames.moc"
