/*
 * Sets up and runs a linked remote-desktop and screen-cast session as a chain of asynchronous
 * calls, each reply starting the next step. The start is complete only when the stream's signal
 * brings a PipeWire node; from then on input is sent and a ping checks that mutter still answers.
 * Failures go through fail() while starting and through end() once running, and both finish in
 * stop(). m_started doubles as the mark of a pending start, and m_stopped is never reset, so one
 * object serves one session.
 */
#include "platform/linux/gnome/MutterRemoteSession.h"

#include "platform/linux/gnome/MutterBus.h"

#include <QPointer>

using namespace MutterBus;

namespace {

// A modifier pressed and released alone types no character, which makes it fit for priming the
// keyboard.
constexpr quint32 kShiftLKeysym = 0xffe1;

QString startFailure(const QString& detail)
{
    return QStringLiteral("The desktop refused the screen capture: ") + detail;
}

// The reply's single object path.
QString pathOf(const Reply& reply)
{
    // "&o" borrows the path from the reply, so it is copied into a QString while the reply is
    // still held.
    const gchar* path = nullptr;
    g_variant_get(reply.value().get(), "(&o)", &path);
    return QString::fromUtf8(path);
}

} // namespace

MutterRemoteSession::MutterRemoteSession(QString connector, quint32 cursorMode, QObject* parent)
    : QObject(parent)
    , m_connector(std::move(connector))
    , m_cursorMode(cursorMode)
    , m_cancellable(g_cancellable_new())
{
    // One shot covers the whole start, while the liveness timer below repeats until stop().
    m_startTimer.setSingleShot(true);
    m_startTimer.setInterval(kStartTimeout);
    connect(&m_startTimer, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("The desktop did not start the screen capture in time.")); });
    m_livenessTimer.setInterval(kLivenessInterval);
    connect(&m_livenessTimer, &QTimer::timeout, this, [this] { checkLiveness(); });
}

MutterRemoteSession::~MutterRemoteSession()
{
    // Neither callback runs from here, because stop() clears both; it also removes the signal
    // subscriptions, which hold a bare pointer to this object.
    stop();
}

void MutterRemoteSession::start(Started done)
{
    m_started = std::move(done);
    auto connection = openPrivateConnection();
    if (!connection.ok()) {
        // Queued so that `done` is not run from inside start(). If stop() comes first, fail()
        // finds m_stopped set and reports nothing.
        QMetaObject::invokeMethod(this, [this, error = connection.error().description()] { fail(error); },
                                  Qt::QueuedConnection);
        return;
    }
    m_connection = std::move(connection).value();
    // Both watches are in place before the first call, so losing the bus or mutter during the
    // start is reported at once instead of by the timeout.
    m_closedHandler = g_signal_connect(m_connection.get(), "closed", G_CALLBACK(&onConnectionClosed), this);
    // Only mutter's name: the bus reports every other owner change too.
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
              &onNameOwnerChanged, kRemoteDesktopName);
    m_startTimer.start();
    createRemoteDesktop();
}

// Each step goes on only while the start is wanted: a reply after stop() or
// fail() finds the cancellable cancelled, or this object gone.
void MutterRemoteSession::createRemoteDesktop()
{
    callAsync(m_connection.get(), kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopInterface, "CreateSession",
              nullptr, G_VARIANT_TYPE("(o)"), m_cancellable.get(), [self = QPointer(this)](Reply reply) {
                  if (!self || self->m_stopped)
                      return;
                  if (!reply.ok())
                      return self->fail(startFailure(reply.error().description()));
                  self->m_remoteDesktopPath = pathOf(reply);
                  // Watched from the moment the path is known, so a session that mutter closes
                  // halfway through the start fails it.
                  self->subscribe(kRemoteDesktopName, kRemoteDesktopSessionInterface, "Closed",
                                  qPrintable(self->m_remoteDesktopPath), &onSessionClosed);
                  self->readSessionId();
              });
}

void MutterRemoteSession::readSessionId()
{
    getPropertyAsync(m_connection.get(), kRemoteDesktopName, qPrintable(m_remoteDesktopPath),
                     kRemoteDesktopSessionInterface, "SessionId", m_cancellable.get(),
                     [self = QPointer(this)](Reply reply) {
                         if (!self || self->m_stopped)
                             return;
                         // An answer of another type counts as a failure too: g_variant_get_string
                         // may only be used on a string, and without the id the screen cast could
                         // not be linked.
                         if (!reply.ok() || !g_variant_is_of_type(reply.value().get(), G_VARIANT_TYPE_STRING))
                             return self->fail(startFailure(reply.ok() ? QStringLiteral("no session id")
                                                                       : reply.error().description()));
                         self->createScreenCast(QString::fromUtf8(g_variant_get_string(reply.value().get(), nullptr)));
                     });
}

void MutterRemoteSession::createScreenCast(const QString& sessionId)
{
    // The builder needs no clearing: g_variant_new() below ends it and takes over its contents.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(sessionId.toUtf8().constData()));
    callAsync(m_connection.get(), kScreenCastName, kScreenCastPath, kScreenCastInterface, "CreateSession",
              g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"), m_cancellable.get(),
              [self = QPointer(this)](Reply reply) {
                  if (!self || self->m_stopped)
                      return;
                  if (!reply.ok())
                      return self->fail(startFailure(reply.error().description()));
                  self->m_screenCastPath = pathOf(reply);
                  self->recordMonitor();
              });
}

void MutterRemoteSession::recordMonitor()
{
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(m_cursorMode));
    callAsync(m_connection.get(), kScreenCastName, qPrintable(m_screenCastPath), kScreenCastSessionInterface,
              "RecordMonitor", g_variant_new("(sa{sv})", m_connector.toUtf8().constData(), &options),
              G_VARIANT_TYPE("(o)"), m_cancellable.get(), [self = QPointer(this)](Reply reply) {
                  if (!self || self->m_stopped)
                      return;
                  if (!reply.ok())
                      return self->fail(startFailure(reply.error().description()));
                  self->m_streamPath = pathOf(reply);
                  // This has to come before Start: mutter may announce the node as soon as the
                  // session runs, and a signal sent before the subscription would be missed.
                  self->subscribeStream();
                  self->startSession();
              });
}

void MutterRemoteSession::subscribeStream()
{
    subscribe(kScreenCastName, kScreenCastStreamInterface, "PipeWireStreamAdded", qPrintable(m_streamPath),
              &onStreamAdded);
}

// Starting the remote-desktop session starts the screen cast linked to it.
void MutterRemoteSession::startSession()
{
    callAsync(m_connection.get(), kRemoteDesktopName, qPrintable(m_remoteDesktopPath), kRemoteDesktopSessionInterface,
              "Start", nullptr, nullptr, m_cancellable.get(), [self = QPointer(this)](Reply reply) {
                  // A successful reply completes nothing, as the node arrives by signal and the
                  // start timer keeps running until then. A failure that arrives after the node is
                  // ignored, because fail() finds m_started empty.
                  if (!self || self->m_stopped)
                      return;
                  if (!reply.ok())
                      return self->fail(startFailure(reply.error().description()));
              });
}

void MutterRemoteSession::streamAdded(quint32 node)
{
    // Only the first node counts; a repeated announcement, or one after stop(), is dropped.
    if (m_stopped || m_running || !m_started)
        return;
    m_startTimer.stop();
    // Must be set before primeDevices(), since notify() discards events while the session is not
    // running.
    m_running = true;
    primeDevices();
    m_livenessTimer.start();
    // The callback is moved out and called last, because it may stop or destroy this object; no
    // member is touched after it.
    if (Started done = std::exchange(m_started, nullptr))
        done(node);
}

// mutter makes its virtual keyboard and pointer on their first event, and the
// key that makes the keyboard is lost: make both now, changing nothing.
void MutterRemoteSession::primeDevices()
{
    pressKeysym(kShiftLKeysym, true);
    pressKeysym(kShiftLKeysym, false);
    notify("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
}

// Runs at each tick of the liveness timer and allows one ping at a time. With the 5 second
// interval, a ping sent at 5 s and still unanswered at 10 s ends the session; a ping that fails
// sooner ends it at once.
void MutterRemoteSession::checkLiveness()
{
    if (m_livenessPending) {
        end(QStringLiteral("The desktop stopped answering."));
        return;
    }
    m_livenessPending = true;
    callAsync(m_connection.get(), kRemoteDesktopName, kRemoteDesktopPath, "org.freedesktop.DBus.Peer", "Ping",
              nullptr, nullptr, m_cancellable.get(), [self = QPointer(this)](Reply reply) {
                  if (!self || self->m_stopped)
                      return;
                  if (!reply.ok())
                      return self->end(QStringLiteral("The desktop stopped answering."));
                  self->m_livenessPending = false;
              });
}

void MutterRemoteSession::movePointer(double x, double y)
{
    // The stream path tells mutter which stream the coordinates belong to, so x and y count from
    // that stream's corner and not from the desktop's.
    notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", m_streamPath.toUtf8().constData(), x, y));
}

void MutterRemoteSession::pressButton(qint32 evdevButton, bool pressed)
{
    notify("NotifyPointerButton", g_variant_new("(ib)", evdevButton, gboolean(pressed)));
}

void MutterRemoteSession::scrollSteps(quint32 axis, qint32 steps)
{
    notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

void MutterRemoteSession::pressKeysym(quint32 keysym, bool pressed)
{
    notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(pressed)));
}

// Events go out in order on the one connection; a refused one changes nothing
// the next one relies on, so replies are not waited for.
void MutterRemoteSession::notify(const char* method, GVariant* parameters)
{
    // Callers pass a newly made, floating GVariant and give it up in either case: here it is sunk
    // and released, below the call consumes it. Returning without this would leak it.
    if (!m_running || m_stopped) {
        g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    // Without a callback the message is sent as one that expects no reply, so an event mutter
    // refuses goes unnoticed here.
    g_dbus_connection_call(m_connection.get(), kRemoteDesktopName, qPrintable(m_remoteDesktopPath),
                           kRemoteDesktopSessionInterface, method, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, int(kCallTimeout.count()), nullptr, nullptr, nullptr);
}

// Every way of ending comes through here, and a second call does nothing. The callbacks are
// cleared without being run, so fail() and end() must take theirs out before calling it.
void MutterRemoteSession::stop()
{
    if (m_stopped)
        return;
    // Set first, so that anything below that leads back into stop(), fail() or end() returns at
    // once.
    m_stopped = true;
    m_running = false;
    m_started = nullptr;
    m_ended = nullptr;
    m_startTimer.stop();
    m_livenessTimer.stop();
    g_cancellable_cancel(m_cancellable.get());
    // There is no connection when start() was not called or could not open one, and so nothing to
    // unsubscribe or close.
    if (!m_connection)
        return;
    dropSubscriptions();
    if (!m_remoteDesktopPath.isEmpty()) {
        // Closing the connection ends the sessions too; Stop says so at once.
        g_dbus_connection_call(m_connection.get(), kRemoteDesktopName, qPrintable(m_remoteDesktopPath),
                               kRemoteDesktopSessionInterface, "Stop", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, int(kCallTimeout.count()), nullptr, nullptr, nullptr);
    }
    // The Stop call is only queued, so a flush is requested before the close to get it written
    // out. None of these calls waits, which keeps stop() from blocking the main thread.
    g_dbus_connection_flush(m_connection.get(), nullptr, nullptr, nullptr);
    g_dbus_connection_close(m_connection.get(), nullptr, nullptr, nullptr);
}

// Reports a failed start, and does nothing once the start has completed or the object has stopped.
// The callback runs after stop(), so it finds the session already shut down and may destroy this
// object.
void MutterRemoteSession::fail(const QString& description)
{
    if (m_stopped || !m_started)
        return;
    Started done = std::exchange(m_started, nullptr);
    stop();
    done(TessalError{description});
}

void MutterRemoteSession::end(const QString& description)
{
    if (m_stopped)
        return;
    // Before the node has arrived the loss belongs to the start: if mutter leaves the bus then,
    // the start callback gets the error and the ended handler is not run.
    if (!m_running) {
        fail(description);
        return;
    }
    // Taken out before stop(), which would clear it, and run last because it may destroy this
    // object.
    Ended ended = std::exchange(m_ended, nullptr);
    stop();
    if (ended)
        ended(description);
}

void MutterRemoteSession::subscribe(const char* sender, const char* interface, const char* member, const char* path,
                                    GDBusSignalCallback callback, const char* arg0)
{
    // Each id is kept because the subscription holds a bare `this` and has to be removed before
    // the object goes.
    m_subscriptions.append(g_dbus_connection_signal_subscribe(m_connection.get(), sender, interface, member, path,
                                                              arg0, G_DBUS_SIGNAL_FLAGS_NONE, callback, this,
                                                              nullptr));
}

void MutterRemoteSession::dropSubscriptions()
{
    for (const guint subscription : std::exchange(m_subscriptions, {}))
        g_dbus_connection_signal_unsubscribe(m_connection.get(), subscription);
    // 0 is never a valid GLib handler id, so it stands for "not connected"; the exchange keeps the
    // handler from being disconnected twice.
    if (m_closedHandler != 0)
        g_signal_handler_disconnect(m_connection.get(), std::exchange(m_closedHandler, 0));
}

// Signal callbacks run on the main thread and only while subscribed, which
// ends in stop() at the latest, so `self` is alive.
void MutterRemoteSession::onSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                          GVariant*, gpointer self)
{
    static_cast<MutterRemoteSession*>(self)->end(QStringLiteral("The desktop ended the screen capture."));
}

void MutterRemoteSession::onStreamAdded(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                        GVariant* parameters, gpointer self)
{
    // An announcement of another shape is ignored, since g_variant_get() needs the exact type; the
    // start then waits for a proper one or times out.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)")))
        return;
    guint32 node = 0;
    g_variant_get(parameters, "(u)", &node);
    static_cast<MutterRemoteSession*>(self)->streamAdded(node);
}

void MutterRemoteSession::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                             GVariant* parameters, gpointer self)
{
    const gchar* newOwner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    // The signal carries name, old owner and new owner. An empty new owner means mutter has left,
    // taking its sessions along; a name that is gaining an owner needs no action.
    if (newOwner && *newOwner == '\0')
        static_cast<MutterRemoteSession*>(self)->end(QStringLiteral("The desktop's compositor went away."));
}

void MutterRemoteSession::onConnectionClosed(GDBusConnection*, gboolean, GError*, gpointer self)
{
    // Covers a close that this object did not ask for: stop() disconnects the handler before it
    // closes the connection itself.
    static_cast<MutterRemoteSession*>(self)->end(QStringLiteral("The connection to the session bus was lost."));
}
