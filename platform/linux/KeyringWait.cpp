#include "platform/linux/KeyringWait.h"

#include "platform/linux/SessionBus.h"

#include <QPointer>

#include <cstring>
#include <memory>

namespace {

constexpr char kSecretsName[] = "org.freedesktop.secrets";
constexpr char kSecretsPath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
// Where new items go (LibsecretBackend), so the collection that must be unlocked.
constexpr char kDefaultAlias[] = "default";
// ReadAlias's answer when the alias names no collection (yet).
constexpr char kNoCollection[] = "/";

// What a GLib callback holds of the wait: nothing once it is gone.
using Guard = QPointer<KeyringWait>;

void deleteGuard(gpointer data)
{
    delete static_cast<Guard*>(data);
}

struct PendingBus {
    Guard wait;
    std::uint64_t generation;
};

} // namespace

KeyringWait::KeyringWait(std::chrono::milliseconds lookInterval, QObject* parent)
    : QObject(parent), m_cancellable(g_cancellable_new())
{
    m_lookTimer.setInterval(lookInterval);
    connect(&m_lookTimer, &QTimer::timeout, this, &KeyringWait::look);
}

KeyringWait::~KeyringWait()
{
    g_cancellable_cancel(m_cancellable.get());
    stopWatching();
}

void KeyringWait::start()
{
    if (m_lookTimer.isActive() || m_state == State::unlocked)
        return;
    m_lookTimer.start();
    look();
}

void KeyringWait::look()
{
    const std::uint64_t generation = ++m_generation;
    if (!m_connection) {
        // The session bus may not be there yet: asked again at the next look.
        g_bus_get(G_BUS_TYPE_SESSION, m_cancellable.get(), &KeyringWait::busReady,
                  new PendingBus{Guard(this), generation});
        return;
    }
    const Guard guard(this);
    SessionBus::callAsync(m_connection.get(), kSecretsName, kSecretsPath, kServiceInterface, "ReadAlias",
                         g_variant_new("(s)", kDefaultAlias), G_VARIANT_TYPE("(o)"), m_cancellable.get(),
                         [guard, generation](SessionBus::Reply reply) {
                             if (!guard || guard->m_generation != generation)
                                 return;
                             const char* collection = nullptr;
                             if (reply.ok())
                                 g_variant_get(reply.value().get(), "(&o)", &collection);
                             if (!collection || std::strcmp(collection, kNoCollection) == 0) {
                                 guard->setState(State::waiting);
                                 return;
                             }
                             guard->readLocked(QByteArray(collection), generation);
                         });
}

void KeyringWait::busReady(GObject*, GAsyncResult* result, gpointer data)
{
    const std::unique_ptr<PendingBus> pending(static_cast<PendingBus*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    const GErrorHandle ownedError(error);
    KeyringWait* wait = pending->wait.data();
    const bool current = wait && wait->m_generation == pending->generation && wait->m_state != State::unlocked;
    if (!connection) {
        if (current)
            wait->setState(State::waiting);
        return;
    }
    // Two looks may have asked for the bus; the first answer is kept.
    if (wait && !wait->m_connection && wait->m_state != State::unlocked)
        wait->watch(connection);
    else
        g_object_unref(connection);
    if (current)
        wait->look();
}

// From now on a change of the service's collections, or the service
// appearing, is looked at at once.
void KeyringWait::watch(GDBusConnection* connection)
{
    m_connection.reset(connection);
    m_serviceSignals = g_dbus_connection_signal_subscribe(
        connection, kSecretsName, kServiceInterface, nullptr, kSecretsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            lookAgain(data);
        },
        new Guard(this), &deleteGuard);
    m_nameWatch = g_bus_watch_name_on_connection(
        connection, kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { lookAgain(data); }, nullptr,
        new Guard(this), &deleteGuard);
}

void KeyringWait::lookAgain(gpointer guard)
{
    if (KeyringWait* wait = static_cast<Guard*>(guard)->data())
        wait->look();
}

void KeyringWait::readLocked(const QByteArray& collection, std::uint64_t generation)
{
    const Guard guard(this);
    SessionBus::getPropertyAsync(m_connection.get(), kSecretsName, collection.constData(), kCollectionInterface,
                                "Locked", m_cancellable.get(), [guard, generation](SessionBus::Reply reply) {
                                    if (!guard || guard->m_generation != generation)
                                        return;
                                    const bool unlocked = reply.ok()
                                                          && g_variant_is_of_type(reply.value().get(),
                                                                                  G_VARIANT_TYPE_BOOLEAN)
                                                          && !g_variant_get_boolean(reply.value().get());
                                    guard->setState(unlocked ? State::unlocked : State::waiting);
                                });
}

void KeyringWait::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    if (state == State::unlocked) {
        m_lookTimer.stop();
        stopWatching();
    }
    Q_EMIT stateChanged();
}

void KeyringWait::stopWatching()
{
    if (m_serviceSignals != 0)
        g_dbus_connection_signal_unsubscribe(m_connection.get(), m_serviceSignals);
    if (m_nameWatch != 0)
        g_bus_unwatch_name(m_nameWatch);
    m_serviceSignals = 0;
    m_nameWatch = 0;
}
