/*
 * Keeps the waiting connections in a vector in order of arrival and decides which may enter and
 * which must leave. A caller asks mayAccept() first and then hands the connection to add(), which
 * makes room before it appends, so the oldest stay in front. Leaving the list through drop() or
 * clear() destroys the connection and so closes it, while take() passes it on alive.
 */
#include "session/PendingConnections.h"

#include <algorithm>
#include <tuple>

bool PendingConnections::mayAccept(const QString& peerAddress, qint64 now)
{
    const QString source = PendingConnection::sourceOf(peerAddress);
    // Only addresses within the spacing are remembered: the table stays as
    // small as the number of addresses that connected in the last spacing.
    m_lastAttempt.removeIf([&](const auto& entry) { return now - entry.value() >= m_spacing.count(); });
    // A refused attempt leaves the stored time alone. With a spacing of 1000 ms and an attempt
    // taken at 5000, one at 5999 is refused and one at 6000 is taken.
    if (m_lastAttempt.contains(source))
        return false;
    if (m_spacing.count() > 0)
        m_lastAttempt.insert(source, now);
    return true;
}

PendingConnection* PendingConnections::add(std::unique_ptr<PendingConnection> connection)
{
    makeRoom(connection->source());
    m_connections.push_back(std::move(connection));
    return m_connections.back().get();
}

void PendingConnections::makeRoom(const QString& source)
{
    const auto fromSource = std::count_if(m_connections.cbegin(), m_connections.cend(),
                                          [&](const auto& connection) { return connection->source() == source; });
    // The source's own bound comes first: what it frees may already bring the total below
    // kMaximum, so that only one connection goes.
    if (fromSource >= kMaximumPerSource)
        dropFirstToGo(source, true);
    if (size() >= kMaximum)
        dropFirstToGo(source, false);
}

void PendingConnections::dropFirstToGo(const QString& newcomer, bool onlyThatSource)
{
    QHash<QString, qsizetype> held{{newcomer, 1}};
    for (const auto& connection : m_connections)
        ++held[connection->source()];
    using Standing = PendingConnection::Standing;
    // The greater goes first; among equals the oldest, which comes first in the list.
    const auto precedence = [&](const PendingConnection& connection) {
        // Tuples compare from the left. If the newcomer's source holds 2 with it and another holds
        // 3, a handshake from the other, (true, 3, false), goes before a pairing one of the
        // newcomer's, (true, 2, true).
        return std::tuple(connection.standing() != Standing::approved, held.value(connection.source()),
                          connection.standing() == Standing::pairing);
    };
    auto victim = m_connections.end();
    for (auto each = m_connections.begin(); each != m_connections.end(); ++each) {
        if (onlyThatSource && (*each)->source() != newcomer)
            continue;
        if (victim == m_connections.end() || precedence(**each) > precedence(**victim))
            victim = each;
    }
    if (victim != m_connections.end())
        m_connections.erase(victim);
}

PendingConnection* PendingConnections::find(const SessionConnection* connection) const
{
    const auto found = std::find_if(m_connections.cbegin(), m_connections.cend(),
                                    [&](const auto& pending) { return pending->connection() == connection; });
    return found == m_connections.cend() ? nullptr : found->get();
}

std::unique_ptr<PendingConnection> PendingConnections::take(PendingConnection* connection)
{
    const auto found = std::find_if(m_connections.begin(), m_connections.end(),
                                    [&](const auto& pending) { return pending.get() == connection; });
    if (found == m_connections.end())
        return nullptr;
    std::unique_ptr<PendingConnection> taken = std::move(*found);
    m_connections.erase(found);
    return taken;
}

void PendingConnections::drop(PendingConnection* connection)
{
    take(connection);
}

void PendingConnections::clear()
{
    // Moved out first: a connection closing must find the list already empty.
    const auto dropped = std::exchange(m_connections, {});
}
