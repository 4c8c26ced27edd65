/*
 * Keeps a list of mutter's logical monitors and answers bounds questions from it without asking
 * the bus. The constructor subscribes first and then fills the list with one blocking call; after
 * that, a bus signal queues reload(), whose asynchronous reply replaces the list through take(). A
 * failed or unreadable reply leaves the list empty, so lookups then find no display.
 */
#include "platform/linux/gnome/GnomeDisplayLayout.h"

#include "platform/linux/gnome/MutterBus.h"

#include <QPointer>

using namespace MutterBus;

namespace {

// Queued, so the reload runs from the event loop and not inside GLib's signal dispatch. The
// pointer is the layout's own address read back as a QObject, so QObject must stay the first base
// class.
void changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer layout)
{
    QMetaObject::invokeMethod(static_cast<QObject*>(layout), "reload", Qt::QueuedConnection);
}

} // namespace

GnomeDisplayLayout::GnomeDisplayLayout(GDBusConnection* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_cancellable(g_cancellable_new())
{
    // Subscribed before the first read, so a change that falls between the two still leads to a
    // reload.
    m_subscriptions.append(g_dbus_connection_signal_subscribe(m_connection, kDisplayConfigName,
                                                              kDisplayConfigInterface, "MonitorsChanged",
                                                              kDisplayConfigPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &changed, this, nullptr));
    // Fires when the name gains an owner as well as when it loses one, so a returning mutter is
    // read again.
    m_subscriptions.append(g_dbus_connection_signal_subscribe(
        m_connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kDisplayConfigName, G_DBUS_SIGNAL_FLAGS_NONE, &changed, this, nullptr));
    // The first answer is waited for, so that the first question finds it.
    const Reply state = call(m_connection, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigInterface,
                             "GetCurrentState", nullptr, nullptr, kProbeTimeout);
    if (state.ok())
        take(state.value().get());
}

GnomeDisplayLayout::~GnomeDisplayLayout()
{
    g_cancellable_cancel(m_cancellable.get());
    for (const guint subscription : m_subscriptions)
        g_dbus_connection_signal_unsubscribe(m_connection, subscription);
}

std::optional<QRectF> GnomeDisplayLayout::activeDisplayBounds(quint32 displayID)
{
    for (const MutterMonitor& monitor : m_monitors) {
        if (monitor.id == displayID)
            return monitor.layout;
    }
    return std::nullopt;
}

void GnomeDisplayLayout::reload()
{
    callAsync(m_connection, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigInterface, "GetCurrentState",
              nullptr, nullptr, m_cancellable.get(), [self = QPointer(this)](Reply reply) {
                  if (!self)
                      return;
                  if (!reply.ok()) {
                      // mutter has left: no monitor is active until it is back.
                      self->m_monitors.clear();
                      return;
                  }
                  self->take(reply.value().get());
              });
}

void GnomeDisplayLayout::take(GVariant* state)
{
    auto monitors = mutterMonitorsFromState(state);
    m_monitors = monitors.ok() ? std::move(monitors).value() : QList<MutterMonitor>();
}
