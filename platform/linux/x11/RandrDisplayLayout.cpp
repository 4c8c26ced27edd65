/*
 * Finds a display by reading the monitor list afresh on each call and comparing identifiers. A
 * failed read and an unknown identifier both give no bounds, so callers cannot tell them apart.
 */
#include "platform/linux/x11/RandrDisplayLayout.h"

#include "platform/linux/x11/RandrMonitors.h"
#include "platform/linux/x11/XTestConnection.h"

RandrDisplayLayout::RandrDisplayLayout(XTestConnection& connection) : m_connection(connection) {}

std::optional<QRectF> RandrDisplayLayout::activeDisplayBounds(quint32 displayID)
{
    const auto monitors = m_connection.monitors();
    if (!monitors.ok())
        return std::nullopt;
    for (const RandrMonitor& monitor : monitors.value()) {
        if (monitor.id == displayID)
            return QRectF(monitor.geometry);
    }
    return std::nullopt;
}
