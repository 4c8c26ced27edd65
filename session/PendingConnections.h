#pragma once

#include "session/PendingConnection.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <memory>
#include <vector>

// The connections under way that are not the session, and how many may be:
// at most kMaximum at once and kMaximumPerSource from one source (a peer
// address, see PendingConnection::sourceOf), each source opening at most one
// a spacing. When a new one would pass a bound, one goes to make room, without
// a word, the first by these rules:
//   1. an approved device's connection only when every one is;
//   2. from the source that holds the most, the newcomer counted with its own;
//   3. one let through on the pairing code before one still in its handshake:
//      any self-signed certificate gets through on the code, so it has proved
//      no more than a handshake has;
//   4. the oldest.
// A stranger repeating his attempts from his addresses turns over his own
// connections, whether or not he gets through TLS on a code on show, and not
// an approved device's handshake that a relayed path makes slow.
//
// Main thread only. Owns the pending connections; dropping one closes it.
class PendingConnections {
public:
    static constexpr qsizetype kMaximum = 8;
    // A device that connects again while its last attempt is still under way.
    static constexpr qsizetype kMaximumPerSource = 2;

    explicit PendingConnections(std::chrono::milliseconds spacing) : m_spacing(spacing) {}

    // Whether a connection accepted at `now` (milliseconds on a monotonic
    // clock) from `peerAddress` may be taken; the answer counts as an attempt.
    bool mayAccept(const QString& peerAddress, qint64 now);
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
    // Drops the first to go by the rules above, from `newcomer`'s source only when `onlyThatSource`.
    void dropFirstToGo(const QString& newcomer, bool onlyThatSource);

    const std::chrono::milliseconds m_spacing;
    // Oldest first.
    std::vector<std::unique_ptr<PendingConnection>> m_connections;
    // When each source last opened a connection, for those within the spacing.
    QHash<QString, qint64> m_lastAttempt;
};
