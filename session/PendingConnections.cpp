/*
 * Keeps the connections that are not yet the session in order of arrival and bounds their rate and
 * number. mayAccept() is asked first; add() then makes room before it appends, so a search from
 * the front finds the oldest match. Pointers given out by add() and find() hold while the entry is
 * in the list, because the vector moves the unique_ptrs and not the objects.
 */
#include "session/PendingConnections.h"

#include <algorithm>

bool PendingConnections::mayAccept(const QString& source, qint64 now)
{
    // Only addresses within the spacing are remembered: the table stays as
    // small as the number of addresses that connected in the last spacing.
    m_lastAttempt.removeIf([&](const auto& entry) { return now - entry.value() >= m_spacing.count(); });
    // A refused attempt does not renew the entry: with a spacing of 1000 ms and attempts at 0, 600
    // and 1000, the first and the last pass.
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
    // Comes before the total is tested, as it may free the place needed: with 8 held and 2 from
    // this source, one goes, 7 remain, and no other address loses a connection.
    if (fromSource >= kMaximumPerSource)
        dropOldest(true, source);
    if (size() >= kMaximum)
        dropOldest(false, source);
}

void PendingConnections::dropOldest(bool onlyFrom, const QString& source)
{
    const auto eligible = [&](const auto& connection) { return !onlyFrom || connection->source() == source; };
    auto victim = std::find_if(m_connections.begin(), m_connections.end(), [&](const auto& connection) {
        return eligible(connection) && connection->standing() == PendingConnection::Standing::handshaking;
    });
    if (victim == m_connections.end())
        victim = std::find_if(m_connections.begin(), m_connections.end(), eligible);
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
    // Moved out first, since erase() would destroy the connection.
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
