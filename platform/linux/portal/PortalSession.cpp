/*
 * Drives a desktop portal session from creation to its end and feeds input events into it. start()
 * runs a chain in which each answer triggers the next step: CreateSession, SelectDevices when
 * devices are wanted, SelectSources, Start and OpenPipeWireRemote. m_started holds the caller's
 * callback while the chain runs; once it is emptied, late answers are ignored. Input methods pass
 * through notify() into a queue that sendNextEvent() empties one call at a time. Endings go
 * through stop(), which releases everything once; fail() reports one that comes before the session
 * runs, end() one that comes after.
 */
#include "platform/linux/portal/PortalSession.h"

#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalRequest.h"

#include <QPointer>

#include <gio/gunixfdlist.h>

#include <memory>

using namespace PortalBus;

namespace {

QString startFailure(const QString& detail)
{
    return QStringLiteral("The desktop portal did not start the screen sharing: ") + detail;
}

void addString(GVariantBuilder* options, const char* key, const QString& value)
{
    g_variant_builder_add(options, "{sv}", key, g_variant_new_string(value.toUtf8().constData()));
}

// Asks the portal to keep the user's answer, and gives it the earlier one's token.
void addPersistence(GVariantBuilder* options, const PortalSession::Options& session)
{
    g_variant_builder_add(options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (!session.restoreToken.isEmpty())
        addString(options, "restore_token", session.restoreToken);
}

} // namespace

PortalSession::PortalSession(GDBusConnection* connection, Options options, QObject* parent)
    : QObject(parent)
    , m_connectionHandle(G_DBUS_CONNECTION(g_object_ref(connection)))
    , m_connection(connection)
    , m_options(std::move(options))
    , m_cancellable(g_cancellable_new())
{
    m_consentNotice.setSingleShot(true);
    m_consentNotice.setInterval(kConsentNoticeDelay);
    connect(&m_consentNotice, &QTimer::timeout, this, [this] { setAsking(true); });
}

PortalSession::~PortalSession()
{
    stop();
}

// Each mode is a bit of available, so masking gives either the mode or 0. A shown cursor with no
// metadata mode falls back to the embedded one; with available at 0 the result is 0 and
// selectSources() sends no cursor_mode.
quint32 PortalSession::cursorModeFor(bool showsCursor, quint32 available)
{
    // Beside the pictures, a pointer moving on a still screen costs the
    // compositor no picture where its cursor is on a hardware plane.
    if (!showsCursor)
        return available & kCursorHidden;
    if (available & kCursorMetadata)
        return kCursorMetadata;
    return available & kCursorEmbedded;
}

bool PortalSession::sendsCursorAsMetadata() const
{
    return cursorModeFor(m_options.showsCursor, m_options.cursorModes) == kCursorMetadata;
}

// CreateSession and Start must go to the same interface, since that decides the session type;
// SelectSources goes to ScreenCast in either case.
const char* PortalSession::sessionInterface() const
{
    return m_options.devices ? kRemoteDesktopInterface : kScreenCastInterface;
}

void PortalSession::start(Started done)
{
    m_started = std::move(done);
    // The connection and the portal are watched before the first call, so losing either during the
    // chain reaches the caller through end() and fail().
    m_closedHandler = g_signal_connect(m_connection, "closed", G_CALLBACK(&onConnectionClosed), this);
    // Only the portal's name: the bus reports every other owner change too.
    m_subscriptions.append(g_dbus_connection_signal_subscribe(
        m_connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kDesktopName, G_DBUS_SIGNAL_FLAGS_NONE, &onNameOwnerChanged, this, nullptr));
    createSession();
}

// Each step goes on only while the start is wanted: a request dies with this
// object, and a reply after stop() or fail() finds m_started empty.
void PortalSession::createSession()
{
    const QString sessionToken = PortalRequest::newToken();
    PortalRequest::send(
        m_connection, sessionInterface(), "CreateSession",
        [sessionToken](GVariantBuilder* options) {
            addString(options, "session_handle_token", sessionToken);
            return g_variant_new("(a{sv})", options);
        },
        kStepTimeout, this, [this](const Result<GVariantHandle>& results) {
            if (!m_started)
                return;
            const gchar* path = nullptr;
            if (!results.ok())
                return fail(results.error().description());
            // The handle is read as a string, so it must be checked as an object path before it
            // goes into later calls: g_variant_new requires a valid one for the o format.
            if (!g_variant_lookup(results.value().get(), "session_handle", "&s", &path)
                || !g_variant_is_object_path(path))
                return fail(startFailure(QStringLiteral("no session")));
            // Copied, as path points into the results, which go after this callback. From here on
            // stop() has a session to close.
            m_sessionPath = QString::fromUtf8(path);
            m_subscriptions.append(g_dbus_connection_signal_subscribe(
                m_connection, kDesktopName, kSessionInterface, "Closed", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                &onClosed, this, nullptr));
            if (m_options.devices)
                selectDevices();
            else
                selectSources();
        });
}

void PortalSession::selectDevices()
{
    const QString session = m_sessionPath;
    const Options options = m_options;
    PortalRequest::send(
        m_connection, kRemoteDesktopInterface, "SelectDevices",
        [session, options](GVariantBuilder* builder) {
            g_variant_builder_add(builder, "{sv}", "types", g_variant_new_uint32(kKeyboard | kPointer));
            if (options.persists)
                addPersistence(builder, options);
            return g_variant_new("(oa{sv})", session.toUtf8().constData(), builder);
        },
        kStepTimeout, this, [this](const Result<GVariantHandle>& results) {
            if (!m_started)
                return;
            if (!results.ok())
                return fail(results.error().description());
            selectSources();
        });
}

void PortalSession::selectSources()
{
    const QString session = m_sessionPath;
    const Options options = m_options;
    PortalRequest::send(
        m_connection, kScreenCastInterface, "SelectSources",
        [session, options](GVariantBuilder* builder) {
            g_variant_builder_add(builder, "{sv}", "types", g_variant_new_uint32(kMonitor));
            g_variant_builder_add(builder, "{sv}", "multiple", g_variant_new_boolean(FALSE));
            if (const quint32 mode = cursorModeFor(options.showsCursor, options.cursorModes))
                g_variant_builder_add(builder, "{sv}", "cursor_mode", g_variant_new_uint32(mode));
            // A RemoteDesktop session persists through its devices, a screen cast through its sources.
            if (!options.devices && options.persists)
                addPersistence(builder, options);
            return g_variant_new("(oa{sv})", session.toUtf8().constData(), builder);
        },
        kStepTimeout, this, [this](const Result<GVariantHandle>& results) {
            if (!m_started)
                return;
            if (!results.ok())
                return fail(results.error().description());
            startSession();
        });
}

void PortalSession::startSession()
{
    // An answer within 750 ms stops the timer before it fires, and the waiting handler is not
    // called. With an answer after 2 s it has been told true, and setAsking(false) below tells it
    // false.
    m_consentNotice.start();
    const QString session = m_sessionPath;
    PortalRequest::send(
        m_connection, sessionInterface(), "Start",
        [session](GVariantBuilder* builder) {
            return g_variant_new("(osa{sv})", session.toUtf8().constData(), "", builder);
        },
        kConsentTimeout, this, [this](const Result<GVariantHandle>& results) {
            if (!m_started)
                return;
            m_consentNotice.stop();
            setAsking(false);
            if (!results.ok())
                return fail(results.error().description());
            GVariant* values = results.value().get();
            // A missing streams value, or one of another type, gives null here, which
            // portalStreamsFrom() turns into an error.
            const GVariantHandle streams(g_variant_lookup_value(values, "streams", G_VARIANT_TYPE("a(ua{sv})")));
            auto parsed = portalStreamsFrom(streams.get());
            if (!parsed.ok())
                return fail(parsed.error().description());
            m_streams = std::move(parsed).value();
            guint32 devices = 0;
            // Input counts as granted only with both bits set: a keyboard without a pointer leaves
            // m_inputGranted false, and notify() then drops the events.
            if (g_variant_lookup(values, "devices", "u", &devices))
                m_inputGranted = m_options.devices && (devices & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
            const gchar* token = nullptr;
            if (g_variant_lookup(values, "restore_token", "&s", &token))
                m_restoreToken = QString::fromUtf8(token);
            openRemote();
        });
}

// The handler is told of changes only, so clearing a question that was never announced says
// nothing.
void PortalSession::setAsking(bool asking)
{
    if (std::exchange(m_asking, asking) != asking && m_waiting)
        m_waiting(asking);
}

// Last step of the start: asks for the PipeWire connection. It goes out without a PortalRequest,
// as this method answers in its reply and not through a Request object.
void PortalSession::openRemote()
{
    // The reply can arrive after the session is destroyed, so the callback gets a QPointer on the
    // heap rather than a plain pointer. The callback runs even when the call is cancelled, and
    // frees the Call there.
    struct Call {
        QPointer<PortalSession> self;
    };
    g_dbus_connection_call_with_unix_fd_list(
        m_connection, kDesktopName, kDesktopPath, kScreenCastInterface, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", m_sessionPath.toUtf8().constData(), nullptr), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, int(kStepTimeout.count()), nullptr, m_cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Call> call(static_cast<Call*>(data));
            GUnixFDList* fds = nullptr;
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                             result, &error);
            const GVariantHandle ownedReply(reply);
            const GObjectHandle ownedFds(G_OBJECT(fds));
            const GErrorHandle ownedError(error);
            PortalSession* self = call->self;
            if (!self || !self->m_started)
                return;
            if (!reply || !fds)
                return self->fail(startFailure(errorText(error)));
            // The h value is an index into the descriptor list, not a descriptor: 0 means the
            // first one. g_unix_fd_list_get duplicates it, so the UniqueFd owns its copy and the
            // list may go.
            gint32 index = -1;
            g_variant_get(reply, "(h)", &index);
            GError* fdError = nullptr;
            UniqueFd remote(g_unix_fd_list_get(fds, index, &fdError));
            const GErrorHandle ownedFdError(fdError);
            if (!remote)
                return self->fail(startFailure(errorText(fdError)));
            // Set before the callback runs, so it can take the remote and send input at once.
            self->m_remote = std::move(remote);
            self->m_running = true;
            if (Started done = std::exchange(self->m_started, nullptr))
                done({});
        },
        new Call{this});
}

// The node names the stream whose space x and y are in. Null in place of a builder gives an empty
// options array, here and in the other input calls except scrollPixels().
void PortalSession::movePointer(quint32 node, double x, double y)
{
    notify("NotifyPointerMotionAbsolute", g_variant_new("(oa{sv}udd)", m_sessionPath.toUtf8().constData(), nullptr,
                                                        node, x, y));
}

void PortalSession::pressButton(qint32 evdevButton, bool pressed)
{
    notify("NotifyPointerButton", g_variant_new("(oa{sv}iu)", m_sessionPath.toUtf8().constData(), nullptr,
                                                evdevButton, guint32(pressed ? 1 : 0)));
}

void PortalSession::scrollSteps(quint32 axis, qint32 steps)
{
    notify("NotifyPointerAxisDiscrete", g_variant_new("(oa{sv}ui)", m_sessionPath.toUtf8().constData(), nullptr,
                                                      axis, steps));
}

void PortalSession::scrollPixels(double dx, double dy)
{
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // This marks the last event of a scroll, so each call counts as a complete one.
    g_variant_builder_add(&options, "{sv}", "finish", g_variant_new_boolean(TRUE));
    notify("NotifyPointerAxis", g_variant_new("(oa{sv}dd)", m_sessionPath.toUtf8().constData(), &options, dx, dy));
}

void PortalSession::pressKeysym(quint32 keysym, bool pressed)
{
    notify("NotifyKeyboardKeysym", g_variant_new("(oa{sv}iu)", m_sessionPath.toUtf8().constData(), nullptr,
                                                 gint32(keysym), guint32(pressed ? 1 : 0)));
}

// The portal answers each call on a thread of its own, so events sent back
// to back can overtake one another (a key typed before the Shift that makes
// it a capital): each goes out once the one before it was answered.
void PortalSession::notify(const char* method, GVariant* parameters)
{
    // Takes the floating parameters first, so an event dropped by the checks below is freed. The
    // queue limit of 512 does not count the event in flight.
    GVariantHandle owned(g_variant_ref_sink(parameters));
    if (!m_running || m_stopped || !m_inputGranted || m_events.size() >= kMaxQueuedEvents)
        return;
    m_events.push_back({method, std::move(owned)});
    sendNextEvent();
}

void PortalSession::sendNextEvent()
{
    // Called both for a new event and after each answer, so it does nothing while one is in
    // flight. Shift down, a key and Shift up queued together leave as separate calls, each after
    // the previous answer.
    if (m_eventInFlight || m_events.empty() || !m_running)
        return;
    const Event event = std::move(m_events.front());
    m_events.pop_front();
    m_eventInFlight = true;
    // A refused event changes nothing the next one relies on.
    callAsync(m_connection, kDesktopName, kDesktopPath, kRemoteDesktopInterface, event.method,
              event.parameters.get(), nullptr, m_cancellable.get(), [self = QPointer(this)](Reply) {
                  if (!self || self->m_stopped)
                      return;
                  self->m_eventInFlight = false;
                  self->sendNextEvent();
              });
}

// Releases everything once; a second call, such as the destructor's after an explicit stop,
// returns at the check. m_stopped is set first so that code called from here finds the session
// already ended.
void PortalSession::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_running = false;
    m_started = nullptr;
    m_ended = nullptr;
    m_consentNotice.stop();
    // Comes before m_waiting is cleared, so a handler that was told of a question also hears that
    // it is over.
    setAsking(false);
    m_waiting = nullptr;
    g_cancellable_cancel(m_cancellable.get());
    m_events.clear();
    dropSubscriptions();
    // Requests still waiting die with their owner; the session itself is closed.
    for (PortalRequest* request : findChildren<PortalRequest*>(Qt::FindDirectChildrenOnly))
        delete request;
    m_remote.reset();
    // Before CreateSession is answered there is no session to close, and a closed connection can
    // carry no call. The reply is not waited for.
    if (!m_sessionPath.isEmpty() && !g_dbus_connection_is_closed(m_connection)) {
        g_dbus_connection_call(m_connection, kDesktopName, qPrintable(m_sessionPath), kSessionInterface, "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, int(kCallTimeout.count()), nullptr,
                               nullptr, nullptr);
    }
}

void PortalSession::fail(const QString& description)
{
    if (m_stopped || !m_started)
        return;
    // Taken out before stop(), which clears m_started. stop() comes before the callback so that
    // the caller sees a session already ended.
    Started done = std::exchange(m_started, nullptr);
    stop();
    done(TessalError{description});
}

void PortalSession::end(const QString& description)
{
    if (m_stopped)
        return;
    // Before the session runs, the caller is still waiting on m_started, so the ending is reported
    // as a failed start.
    if (!m_running) {
        fail(description);
        return;
    }
    // As in fail(), taken before stop() clears it; the handler runs last, after which no member is
    // used.
    Ended ended = std::exchange(m_ended, nullptr);
    stop();
    if (ended)
        ended(description);
}

// The callbacks hold this object as a raw pointer, so they must be dropped before it is gone. The
// ids are emptied as they are used, so nothing is released twice.
void PortalSession::dropSubscriptions()
{
    for (const guint subscription : std::exchange(m_subscriptions, {}))
        g_dbus_connection_signal_unsubscribe(m_connection, subscription);
    if (m_closedHandler != 0)
        g_signal_handler_disconnect(m_connection, std::exchange(m_closedHandler, 0));
}

// Signal callbacks run on the main thread and only while subscribed, which
// ends in stop() at the latest, so `self` is alive.
void PortalSession::onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer self)
{
    static_cast<PortalSession*>(self)->end(QStringLiteral("The desktop ended the screen sharing."));
}

void PortalSession::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                       GVariant* parameters, gpointer self)
{
    const gchar* newOwner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    // The strings are the name, its old owner and its new one. A change from :1.40 to nothing ends
    // the session; one from nothing to :1.52 does not. The & borrows the strings from parameters,
    // so none is freed.
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    if (newOwner && *newOwner == '\0')
        static_cast<PortalSession*>(self)->end(QStringLiteral("The desktop portal went away."));
}

void PortalSession::onConnectionClosed(GDBusConnection*, gboolean, GError*, gpointer self)
{
    static_cast<PortalSession*>(self)->end(QStringLiteral("The connection to the session bus was lost."));
}
