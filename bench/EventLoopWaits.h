#pragma once

#include <QEventLoop>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>

// What the whole-host benchmarks share: waiting on the event loop, and a port
// for the host's listener.

// Runs the event loop until the condition holds, looking every `lookMs`;
// sleeps in between, so that waiting costs no CPU.
inline bool waitOnEventLoop(const std::function<bool()>& condition, int timeoutMs, int lookMs = 5)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer look;
    look.setInterval(lookMs);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    return condition();
}

// Serves events for the given time, asleep in between; the timer is precise
// so that pictures paced with it keep their spacing.
inline void serveEventsFor(qint64 milliseconds)
{
    if (milliseconds <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(milliseconds), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// A loopback port nothing listens on.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
