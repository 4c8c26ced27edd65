#pragma once

#include "common/Result.h"
#include "platform/linux/wlroots/WaylandClient.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// The main thread's connection to a wlroots compositor, shared by its
// displays, input trust and event poster. When the compositor has gone, the
// connection is made again when next needed (at most once per
// kReconnectSpacing, since a compositor that is not back costs a wait), so
// that a compositor started again is found.
//
// Main thread only.
class WlrootsConnection {
public:
    static constexpr std::chrono::milliseconds kReconnectSpacing{1000};

    explicit WlrootsConnection(std::unique_ptr<WaylandClient> client);

    // The live connection with the events that have arrived read, or null.
    WaylandClient* current();
    // The live connection after a round trip, so that its outputs are the
    // compositor's latest; fails with a text.
    Result<WaylandClient*> refreshed();
    // Counts the connections made: what was bound on an earlier one is gone.
    quint64 generation() const { return m_generation; }
    // Runs before a lost connection is let go, so that what was made on it
    // is destroyed while its display still exists.
    void setBeforeDisconnect(std::function<void()> handler) { m_beforeDisconnect = std::move(handler); }

private:
    bool reconnect();

    std::unique_ptr<WaylandClient> m_client;
    quint64 m_generation = 1;
    std::chrono::steady_clock::time_point m_lastAttempt;
    QString m_problem;
    std::function<void()> m_beforeDisconnect;
};
