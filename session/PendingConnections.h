#pragma once

#include "session/PendingConnection.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <memory>
#include <vector>

// The connections under way that are not the session, and how many may be:
// at most kMaximum at once and kMaximumPerSource from one address, each
// address opening at most one a spacing. When a new one would pass a bound,
// the oldest that has not shown a certificate goes to make room (the oldest
// of all when every one has), without a word: a stranger repeating his
// attempts from his addresses turns over his own connections, not an
// approved device's that is finishing its handshake.
//
// Main thread only. Owns the pending connections; dropping one closes it.
class PendingConnections {
public:
    static constexpr qsizetype kMaximum = 8;
    // A device that connects again while its last attempt is still under way.
    static constexpr qsizetype kMaximumPerSource = 2;

    explicit PendingConnections(std::chrono::milliseconds spacing) : m_spacing(spacing) {}

    // Whether a connection accepted at `now` (milliseconds on a monotonic
    // clock) from `source` may be taken; the answer counts as an attempt.
    bool mayAccept(const QString& source, qint64 now);
    // Takes the connection, first dropping what the bounds ask for.
    PendingConnection* add(std::unique_ptr<PendingConnection> connection);
    PendingConnection* find(const SessionConnection* connection) const;
    // Gives the connection up to the caller, who now owns it.
    std::unique_ptr<PendingConnection> take(PendingConnection* connection);
    void drop(PendingConnection* connection);
    void clear();
    qsizetype size() const { return qsizetype(m_connections.size()); }

private:
    void makeRoom(const QString& source);
    void dropOldest(bool onlyFrom, const QString& source);

    const std::chrono::milliseconds m_spacing;
    // Oldest first.
    std::vector<std::unique_ptr<PendingConnection>> m_connections;
    // When each address last opened a connection, for those within the spacing.
    QHash<QString, qint64> m_lastAttempt;
};
