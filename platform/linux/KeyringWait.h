#pragma once

#include "platform/linux/GLibHandles.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>

// Waits until the Secret Service's default collection (the login keyring) is
// there and unlocked, without ever asking for it to be unlocked: however long
// the wait, no unlock prompt appears and no service is started. It looks when
// it starts, whenever the service appears on the session bus or announces a
// changed or new collection, and every lookInterval besides (for a service
// that announces nothing, or a session bus that is not there yet). A look is
// a few asynchronous D-Bus calls (the default alias, then the collection's
// Locked property), so the main loop, and with it a stop signal, runs all
// the while.
//
// Main thread only: the replies arrive on the main thread's GLib context,
// which Qt's event loop runs.
class KeyringWait : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

public:
    // looking until the first look is answered; unlocked is final.
    enum class State { looking, waiting, unlocked };
    Q_ENUM(State)

    static constexpr std::chrono::seconds kLookInterval{10};

    explicit KeyringWait(std::chrono::milliseconds lookInterval = kLookInterval, QObject* parent = nullptr);
    ~KeyringWait() override;

    void start();
    State state() const { return m_state; }

Q_SIGNALS:
    void stateChanged();

private:
    static void busReady(GObject* source, GAsyncResult* result, gpointer data);
    // A change the service announced, or the service appearing; guard is a Guard.
    static void lookAgain(gpointer guard);

    void look();
    void watch(GDBusConnection* connection);
    void readLocked(const QByteArray& collection, std::uint64_t generation);
    void setState(State state);
    void stopWatching();

    State m_state = State::looking;
    QTimer m_lookTimer;
    // Every look has its own; a reply to an older one is dropped.
    std::uint64_t m_generation = 0;
    GCancellableHandle m_cancellable;
    GDBusConnectionHandle m_connection;
    unsigned m_serviceSignals = 0;
    unsigned m_nameWatch = 0;
};
