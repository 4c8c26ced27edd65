/*
 * Lists the compositor's outputs as displays and makes capture streams for them. Listing goes
 * through refreshed(), which waits for a round trip, while the permission check and createStream
 * take current() and so work with what has already arrived. A display from an earlier listing is
 * therefore looked up again by identifier when a stream is made, and the request fails if its
 * output has gone.
 */
#include "platform/linux/wlroots/WlrootsCaptureService.h"

#include "platform/linux/wlroots/WlrootsCaptureStream.h"
#include "platform/linux/wlroots/WlrootsConnection.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <QMetaObject>
#include <QPointer>

WlrootsCaptureService::WlrootsCaptureService(WlrootsConnection& connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
{
}

bool WlrootsCaptureService::screenRecordingAllowed()
{
    WaylandClient* client = m_connection.current();
    return client && client->offers(zwlr_screencopy_manager_v1_interface);
}

void WlrootsCaptureService::loadDisplays(DisplaysCompletion done)
{
    const Result<WaylandClient*> client = m_connection.refreshed();
    Result<QList<CaptureDisplay>> displays = QList<CaptureDisplay>();
    if (!client.ok()) {
        displays = TessalError{QStringLiteral("The desktop did not list its displays: ") + client.error().description()};
    } else {
        for (const WaylandOutput& output : client.value()->outputs())
            displays.value().append(output.captureDisplay());
    }
    // Queued on failure as well as success, so the completion runs from the event loop, after
    // loadDisplays has returned. It is not called if the service is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer(this), done = std::move(done), displays = std::move(displays)] {
            if (self)
                done(displays);
        },
        Qt::QueuedConnection);
}

Result<std::shared_ptr<CaptureStream>> WlrootsCaptureService::createStream(const CaptureDisplay& display,
                                                                           const CaptureStreamConfiguration& configuration)
{
    if (configuration.maximumFramesPerSecond <= 0 || configuration.queueDepth <= 0 || configuration.width < 2
        || configuration.height < 2)
        return TessalError{QStringLiteral("The capture configuration is not valid.")};
    WaylandClient* client = m_connection.current();
    const std::vector<WaylandOutput> outputs = client ? client->outputs() : std::vector<WaylandOutput>();
    // Matched on the identifier derived from the output's name, since the global number belongs to
    // one connection and may differ after a reconnect.
    const auto output = std::find_if(outputs.begin(), outputs.end(), [&display](const WaylandOutput& candidate) {
        return candidate.captureDisplay().id == display.id;
    });
    if (output == outputs.end())
        return TessalError{QStringLiteral("The display is no longer connected.")};
    // Whole points of a fractional scale can leave the size a pixel short of the output's.
    if (configuration.width > output->pixels().width() || configuration.height > output->pixels().height())
        return TessalError{QStringLiteral("The capture size does not match the display.")};
    // The stream gets a copy of the output's name, as `outputs` is a local list that ends with
    // this call.
    return std::shared_ptr<CaptureStream>(std::make_shared<WlrootsCaptureStream>(output->name, configuration));
}
