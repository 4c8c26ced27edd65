#pragma once

#include "platform/EventPoster.h"
#include "platform/Nv12Buffer.h"
#include "support/CaptureRecorder.h"

#include <QByteArray>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

// What the tests of a real desktop share: the clients that draw on it and log
// what reaches them, the colours they read back, the events they post.
namespace DesktopTest {

struct Yuv {
    int y;
    int cb;
    int cr;
};
// Video-range BT.601 values; the converter's rounding may differ by a few.
constexpr Yuv kRed{82, 90, 240};
constexpr int kTolerance = 4;

inline Yuv sampleAt(const Nv12Buffer& picture, QPoint point)
{
    const quint8* uv = picture.uvPlane() + (point.y() / 2) * picture.uvStride() + (point.x() / 2) * 2;
    return {picture.yPlane()[point.y() * picture.yStride() + point.x()], uv[0], uv[1]};
}

inline bool near(const Yuv& seen, const Yuv& wanted)
{
    return std::abs(seen.y - wanted.y) <= kTolerance && std::abs(seen.cb - wanted.cb) <= kTolerance
           && std::abs(seen.cr - wanted.cr) <= kTolerance;
}

// A client of the test on the desktop, ended with the test.
class Client {
public:
    Client(const QString& program, const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
    }
    ~Client()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QByteArray output()
    {
        m_log += m_process.readAll();
        return m_log;
    }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
    QByteArray m_log;
};

// A full-size red picture drawn by GStreamer's Wayland sink.
inline QStringList redPainterArguments(QSize size, bool fullscreen)
{
    QStringList arguments{QStringLiteral("videotestsrc"), QStringLiteral("pattern=solid-color"),
                          QStringLiteral("foreground-color=0xffff0000"), QStringLiteral("!"),
                          QStringLiteral("video/x-raw,width=%1,height=%2").arg(size.width()).arg(size.height()),
                          QStringLiteral("!"), QStringLiteral("waylandsink")};
    if (fullscreen)
        arguments.append(QStringLiteral("fullscreen=true"));
    return arguments;
}

// The process id in the file an environment variable names.
inline qint64 pidFrom(const char* variable)
{
    QFile file(qEnvironmentVariable(variable));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

inline InputEvent pointerMove(QPointF position)
{
    InputEvent event;
    event.type = InputEvent::Type::mouseMoved;
    event.position = position;
    return event;
}

inline InputEvent pointerButton(InputEvent::Type type, QPointF position)
{
    InputEvent event;
    event.type = type;
    event.position = position;
    event.clickState = 1;
    return event;
}

inline InputEvent key(InputEvent::Type type, quint16 keyCode, const QString& characters = {})
{
    InputEvent event;
    event.type = type;
    event.keyCode = keyCode;
    event.characters = characters;
    return event;
}

// The rows in which two pictures differ, or nothing when they are the same.
inline std::optional<std::pair<int, int>> differingRows(const Nv12Buffer& a, const Nv12Buffer& b, int first, int end)
{
    std::optional<std::pair<int, int>> rows;
    for (int y = first; y < end; ++y) {
        if (std::memcmp(a.yPlane() + qsizetype(y) * a.yStride(), b.yPlane() + qsizetype(y) * b.yStride(),
                        size_t(a.width())) != 0)
            rows = std::pair{rows ? rows->first : y, y + 1};
    }
    return rows;
}

// Nothing changes on a bare desktop: after the first picture no other comes
// until the pointer moves; then the cursor is drawn where it went and is gone
// from where it was, and nothing else changed: only the rows the cursor
// covered and covers differ. The pointer passes `approach` on its way to its
// first place. Fails the calling test where it does not hold.
inline void checkStillScreenAndCursor(CaptureService& service, EventPoster& poster, const CaptureDisplay& display,
                                      const QList<QPoint>& approach = {})
{
    constexpr int kWaitMs = CaptureRecorder::kWaitMs;
    CaptureRecorder capture;
    capture.start(service, display);
    const QPoint first(100, 100);
    const QPoint second(500, 380);
    for (const QPoint& step : approach)
        QVERIFY(poster.post({pointerMove(step)}));
    QVERIFY(poster.post({pointerMove(first)}));
    QVERIFY(capture.next());
    // Let the screen settle, then count.
    QTest::qWait(1000);
    const size_t settled = capture.pictures;
    QTest::qWait(2000);
    QCOMPARE(capture.pictures, settled);

    // A viewer who arrives now still gets the picture.
    capture.stream->requestFrame();
    QVERIFY(capture.next());
    const std::shared_ptr<const Nv12Buffer> before = capture.last();

    QVERIFY(poster.post({pointerMove(second)}));
    QVERIFY(QTest::qWaitFor(
        [&] { return CaptureRecorder::lumaAround(*capture.last(), second) != CaptureRecorder::lumaAround(*before, second); },
        kWaitMs));
    // The cursor left its old place.
    const std::shared_ptr<const Nv12Buffer> after = capture.last();
    QVERIFY(CaptureRecorder::lumaAround(*after, first) != CaptureRecorder::lumaAround(*before, first));
    // The desktops' cursors are at most this tall, their hot spots near their tops.
    constexpr int kCursorReach = 64;
    const std::optional<std::pair<int, int>> above = differingRows(*before, *after, 0, second.y() - kCursorReach);
    QVERIFY(above.has_value());
    QVERIFY2(above->first >= first.y() - kCursorReach && above->second <= first.y() + kCursorReach,
             qPrintable(QStringLiteral("rows %1 to %2 changed").arg(above->first).arg(above->second)));
    const std::optional<std::pair<int, int>> around = differingRows(*before, *after, second.y() - kCursorReach, after->height());
    QVERIFY(around.has_value());
    QVERIFY2(around->second <= second.y() + kCursorReach,
             qPrintable(QStringLiteral("rows %1 to %2 changed").arg(around->first).arg(around->second)));
    capture.stop();
}

} // namespace DesktopTest
