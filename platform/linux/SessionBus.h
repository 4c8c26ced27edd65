#pragma once

#include "common/Result.h"
#include "platform/linux/GLibHandles.h"

#include <QString>

#include <chrono>
#include <functional>

// Small wrappers over GDBus calls on the user's session bus that turn
// replies and errors into Results.
//
// Main thread only: replies to asynchronous calls arrive on the main
// thread's GLib context, which Qt's event loop runs.
namespace SessionBus {

// Every call waits at most this long for its reply: a desktop service that
// stops answering must not hold anything up for longer.
inline constexpr std::chrono::milliseconds kCallTimeout{5000};
// The permission checks run on the main thread, so they wait less.
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};

using Reply = Result<GVariantHandle>;
using ReplyHandler = std::function<void(Reply reply)>;

// A connection of its own to the session bus: mutter and the portals end
// the sessions a connection made when it closes, so each capture holds one.
Result<GDBusConnectionHandle> openPrivateConnection();

// Calls a method and waits for the reply at most `timeout`. `parameters` may
// be floating; it is consumed.
Reply call(GDBusConnection* connection, const char* name, const char* path, const char* interface,
           const char* method, GVariant* parameters, const GVariantType* replyType,
           std::chrono::milliseconds timeout = kCallTimeout);

// The same without waiting: `handler` runs later on the main thread, also
// with the cancellation error once `cancellable` is cancelled.
void callAsync(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* replyType, GCancellable* cancellable,
               ReplyHandler handler,
               std::chrono::milliseconds timeout = kCallTimeout);

// A property's value, read without waiting.
void getPropertyAsync(GDBusConnection* connection, const char* name, const char* path, const char* interface,
                      const char* property, GCancellable* cancellable, ReplyHandler handler);

// Whether a name has an owner on the connection's bus.
bool hasOwner(GDBusConnection* connection, const char* name, std::chrono::milliseconds timeout = kProbeTimeout);

// A GError's message without D-Bus's remote error prefix.
QString errorText(const GError* error);

} // namespace SessionBus
