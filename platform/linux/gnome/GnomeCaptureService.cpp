/*
 * Answers capture questions by calling mutter over the bus. Listing the displays fills a table of
 * monitors by identifier, and creating a stream looks its display up there, so a listing must have
 * succeeded before a stream can be made. Each stream gets the monitor's data together with the
 * registry shared by all streams of this service.
 */
#include "platform/linux/gnome/GnomeCaptureService.h"

#include "platform/DisplayName.h"
#include "platform/linux/gnome/MutterBus.h"

#include <QPointer>

using namespace MutterBus;

GnomeCaptureService::GnomeCaptureService(GDBusConnection* connection, GnomeCaptureStream::Registry registry,
                                         QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_registry(std::move(registry))
    , m_cancellable(g_cancellable_new())
{
}

GnomeCaptureService::~GnomeCaptureService()
{
    // A listing may still be under way. Its reply finds the QPointer empty and returns without
    // calling the completion.
    g_cancellable_cancel(m_cancellable.get());
}

// Tests permission by making a real session, and blocks the caller for up to kProbeTimeout in each
// of its two calls.
bool GnomeCaptureService::screenRecordingAllowed()
{
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const Reply created = call(m_connection, kScreenCastName, kScreenCastPath, kScreenCastInterface, "CreateSession",
                               g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"), kProbeTimeout);
    if (!created.ok())
        return false;
    const gchar* path = nullptr;
    // The path is borrowed from the reply ("&o" copies nothing), so `created` has to stay alive
    // until the Stop call has been made.
    g_variant_get(created.value().get(), "(&o)", &path);
    // The probe's session is ended at once; the answer does not depend on it.
    [[maybe_unused]] const Reply stopped = call(m_connection, kScreenCastName, path, kScreenCastSessionInterface,
                                                "Stop", nullptr, nullptr, kProbeTimeout);
    return true;
}

void GnomeCaptureService::loadDisplays(DisplaysCompletion done)
{
    callAsync(m_connection, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigInterface, "GetCurrentState",
              nullptr, nullptr, m_cancellable.get(), [self = QPointer(this), done = std::move(done)](Reply reply) {
                  if (!self)
                      return;
                  if (!reply.ok()) {
                      done(TessalError{QStringLiteral("The desktop did not list its displays: ")
                                       + reply.error().description()});
                      return;
                  }
                  const auto monitors = mutterMonitorsFromState(reply.value().get());
                  if (!monitors.ok()) {
                      done(monitors.error());
                      return;
                  }
                  // Replaced only once the reply has been parsed, so a failed listing leaves the
                  // earlier monitors usable by createStream.
                  self->m_monitors.clear();
                  QList<CaptureDisplay> displays;
                  for (const MutterMonitor& monitor : monitors.value()) {
                      self->m_monitors.insert(monitor.id, monitor);
                      const QString connector = displayNameFrom(monitor.connector);
                      // The size is given in layout units and the scale as pixels per unit: 3840
                      // pixels across a layout width of 1920 give 1920 and a scale of 2.
                      displays.append({monitor.id, qint64(monitor.layout.width()), qint64(monitor.layout.height()),
                                       monitor.pixels.width() / monitor.layout.width(),
                                       monitor.displayName.isEmpty() ? connector : monitor.displayName, connector});
                  }
                  done(displays);
              });
}

Result<std::shared_ptr<CaptureStream>> GnomeCaptureService::createStream(const CaptureDisplay& display,
                                                                         const CaptureStreamConfiguration& configuration)
{
    if (configuration.maximumFramesPerSecond <= 0 || configuration.queueDepth <= 0 || configuration.width < 2
        || configuration.height < 2)
        return TessalError{QStringLiteral("The capture configuration is not valid.")};
    const auto monitor = m_monitors.constFind(display.id);
    if (monitor == m_monitors.constEnd())
        return TessalError{QStringLiteral("The display is no longer connected.")};
    // Whole points of a fractional scale can leave the size a pixel short of the monitor's.
    if (configuration.width > monitor->pixels.width() || configuration.height > monitor->pixels.height())
        return TessalError{QStringLiteral("The capture size does not match the display.")};
    // Runs after every check has passed, so a refused request does not trigger it, and before the
    // stream is made or started.
    if (m_sessionMade)
        m_sessionMade();
    return std::shared_ptr<CaptureStream>(std::make_shared<GnomeCaptureStream>(*monitor, configuration, m_registry));
}
