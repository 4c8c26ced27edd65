/*
 * Finds the output whose capture identifier matches and returns its layout rectangle, or nothing
 * when there is no connection or no match.
 */
#include "platform/linux/wlroots/WlrootsDisplayLayout.h"

#include "platform/linux/wlroots/WlrootsConnection.h"

std::optional<QRectF> WlrootsDisplayLayout::activeDisplayBounds(quint32 displayID)
{
    const WaylandClient* client = m_connection.current();
    if (!client)
        return std::nullopt;
    for (const WaylandOutput& output : client->outputs()) {
        if (output.captureDisplay().id == displayID)
            return QRectF(output.layout());
    }
    return std::nullopt;
}
