/*
 * Keeps one client alive for its users and replaces it once it is lost. Both current and refreshed
 * pass through reconnect, so a pointer they return should be fetched anew for each operation and
 * not stored.
 */
#include "platform/linux/wlroots/WlrootsConnection.h"

WlrootsConnection::WlrootsConnection(std::unique_ptr<WaylandClient> client)
    : m_client(std::move(client))
{
}

bool WlrootsConnection::reconnect()
{
    const auto now = std::chrono::steady_clock::now();
    if (m_client && !m_client->lost())
        return true;
    // The spacing counts from the start of the last attempt, successful or not: a connection made
    // at 0 ms and lost at 400 ms is not replaced before 1000 ms, and callers get null until then.
    if (now - m_lastAttempt < kReconnectSpacing)
        return false;
    m_lastAttempt = now;
    if (m_client && m_beforeDisconnect)
        m_beforeDisconnect();
    m_client.reset();
    auto client = WaylandClient::connect();
    if (!client.ok()) {
        m_problem = client.error().description();
        return false;
    }
    m_client = std::move(client).value();
    ++m_generation;
    return true;
}

WaylandClient* WlrootsConnection::current()
{
    if (!reconnect())
        return nullptr;
    // What has arrived: outputs added or removed, or the end of the connection.
    while (m_client->dispatch(std::chrono::milliseconds(0)) == WaylandClient::Dispatched::events) {
    }
    if (m_client->lost()) {
        m_problem = WaylandClient::lostText();
        return nullptr;
    }
    return m_client.get();
}

Result<WaylandClient*> WlrootsConnection::refreshed()
{
    WaylandClient* client = current();
    if (!client)
        return TessalError{m_problem.isEmpty() ? WaylandClient::lostText() : m_problem};
    if (Result<void> answered = client->roundtrip(); !answered.ok())
        return answered.error();
    return client;
}
