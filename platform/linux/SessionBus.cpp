/*
 * Makes the session bus calls that the rest of the platform code builds on, blocking or not, and
 * turns both outcomes into one Reply. A blocking call passes its result and GError straight to
 * replyOf(); a non-blocking one puts its handler on the heap, and finishCall() takes it back, runs
 * the same conversion and calls it. Property reads and the owner check are thin layers over these
 * two ways of calling. Errors end as text through errorText(), so callers never own a GError.
 */
#include "platform/linux/SessionBus.h"

#include <memory>

namespace SessionBus {

namespace {

// GDBus takes its timeouts as a plain int of milliseconds, so kCallTimeout arrives there as 5000.
int milliseconds(std::chrono::milliseconds timeout)
{
    return int(timeout.count());
}

// Takes over whichever of the two GDBus returned: the result goes into a handle, the error is
// freed here once its text is copied.
Reply replyOf(GVariant* result, GError* error)
{
    if (!result) {
        const GErrorHandle owned(error);
        return TessalError{errorText(error)};
    }
    return GVariantHandle(result);
}

void finishCall(GObject* source, GAsyncResult* result, gpointer data)
{
    // Takes back the handler callAsync() allocated. GIO runs this callback once per call, also
    // after a timeout or a cancellation, so the handler is freed once.
    const std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    (*handler)(replyOf(reply, error));
}

} // namespace

Result<GDBusConnectionHandle> openPrivateConnection()
{
    GError* error = nullptr;
    // The address string belongs to us and must go back through g_free, not delete.
    const std::unique_ptr<gchar, decltype(&g_free)> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error), &g_free);
    if (!address) {
        const GErrorHandle owned(error);
        return TessalError{QStringLiteral("The session bus could not be found: ") + errorText(error)};
    }
    // Connecting by address gives a new connection; g_bus_get_sync() would return the one shared
    // by the process. Being a message bus connection makes GDBus say Hello, without which the bus
    // gives it no unique name and routes no calls.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        const GErrorHandle owned(error);
        return TessalError{QStringLiteral("The session bus could not be reached: ") + errorText(error)};
    }
    // Our own code decides what a lost bus means; GLib must not exit the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return GDBusConnectionHandle(connection);
}

Reply call(GDBusConnection* connection, const char* name, const char* path, const char* interface, const char* method,
           GVariant* parameters, const GVariantType* replyType, std::chrono::milliseconds timeout)
{
    GError* error = nullptr;
    // NO_AUTO_START keeps a call from launching the service: an absent one answers with an error.
    GVariant* reply = g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, replyType,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, milliseconds(timeout), nullptr,
                                                  &error);
    return replyOf(reply, error);
}

void callAsync(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* replyType, GCancellable* cancellable,
               ReplyHandler handler,
               std::chrono::milliseconds timeout)
{
    g_dbus_connection_call(connection, name, path, interface, method, parameters, replyType,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, milliseconds(timeout), cancellable, &finishCall,
                           new ReplyHandler(std::move(handler)));
}

void getPropertyAsync(GDBusConnection* connection, const char* name, const char* path, const char* interface,
                      const char* property, GCancellable* cancellable, ReplyHandler handler)
{
    callAsync(connection, name, path, "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), cancellable,
              [handler = std::move(handler)](Reply reply) {
                  if (!reply.ok()) {
                      handler(std::move(reply));
                      return;
                  }
                  GVariant* value = nullptr;
                  // Unpacks the variant, so the handler gets the value itself and not the (v)
                  // around it. The value holds its own reference and outlives the reply.
                  g_variant_get(reply.value().get(), "(v)", &value);
                  handler(GVariantHandle(value));
              });
}

bool hasOwner(GDBusConnection* connection, const char* name, std::chrono::milliseconds timeout)
{
    const Reply reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), timeout);
    // Stays FALSE when the call fails, so a bus that does not answer in time looks the same as a
    // name without an owner.
    gboolean owned = FALSE;
    if (reply.ok())
        g_variant_get(reply.value().get(), "(b)", &owned);
    return owned;
}

QString errorText(const GError* error)
{
    if (!error)
        return QStringLiteral("unknown error");
    // Stripping edits the message in place, so it works on a copy:
    // "GDBus.Error:org.example.Failed: No" becomes "No", and the caller's error keeps its prefix.
    GError* copy = g_error_copy(error);
    const GErrorHandle owned(copy);
    g_dbus_error_strip_remote_error(copy);
    return QString::fromUtf8(copy->message);
}

} // namespace SessionBus
