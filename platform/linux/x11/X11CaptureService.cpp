/*
 * Lists the monitors of an X display and creates the stream that captures one of them. Each
 * permission check and each listing opens its own connection and closes it on return, so just the
 * display name is kept between calls. The monitor id stored in a listed display is what
 * createStream() later hands to the stream.
 */
#include "platform/linux/x11/X11CaptureService.h"

#include "platform/linux/x11/X11CaptureStream.h"
#include "platform/linux/x11/X11Connection.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace {

using DisplaysResult = Result<QList<CaptureDisplay>>;

DisplaysResult readDisplays(const QByteArray& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection.ok())
        return connection.error();
    const auto monitors = connection.value().monitors();
    if (!monitors.ok())
        return monitors.error();
    // The loop pairs names[i] with monitor i, so this list must keep the monitors' order and
    // length.
    const QList<RandrMonitorName> names = readRandrMonitorNames(connection.value(), monitors.value());
    QList<CaptureDisplay> displays;
    for (qsizetype i = 0; i < monitors.value().size(); ++i) {
        const RandrMonitor& monitor = monitors.value()[i];
        // X11 has no points: one point is one pixel.
        displays.append({monitor.id, monitor.geometry.width(), monitor.geometry.height(), 1.0, names[i].name,
                         names[i].connector});
    }
    return displays;
}

} // namespace

X11CaptureService::X11CaptureService(QByteArray displayName, QObject* parent)
    : QObject(parent)
    , m_displayName(std::move(displayName))
{
    // With one thread, listings queue: a second one starts after the first has finished.
    m_listingThread.setMaxThreadCount(1);
}

bool X11CaptureService::screenRecordingAllowed()
{
    // A short local round trip, like the other permission checks.
    auto connection = X11Connection::open(m_displayName);
    return connection.ok() && connection.value().canReadScreen();
}

void X11CaptureService::loadDisplays(DisplaysCompletion done)
{
    // std::optional because futures want results they can default-construct.
    QtConcurrent::run(&m_listingThread, [name = m_displayName] { return std::optional<DisplaysResult>(readDisplays(name)); })
        .then(this, [done = std::move(done)](const std::optional<DisplaysResult>& result) { done(*result); });
}

Result<std::shared_ptr<CaptureStream>> X11CaptureService::createStream(const CaptureDisplay& display,
                                                                       const CaptureStreamConfiguration& configuration)
{
    // The stream divides one second by the rate, so zero must stop here. Size and monitor are
    // checked later, when the stream opens its grabber, and such an error reaches the start
    // completion.
    if (configuration.maximumFramesPerSecond <= 0 || configuration.queueDepth <= 0)
        return TessalError{QStringLiteral("The capture configuration is not valid.")};
    return std::shared_ptr<CaptureStream>(std::make_shared<X11CaptureStream>(m_displayName, display.id, configuration));
}
