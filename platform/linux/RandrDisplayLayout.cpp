/*
 * Finds the bounds of one display by asking the X server for its monitors on each call, so no
 * cached layout can go stale.
 */
#include "platform/linux/RandrDisplayLayout.h"

#include "common/UniqueHandle.h"
#include "platform/linux/XTestConnection.h"

#include <xcb/randr.h>

#include <cstdlib>

RandrDisplayLayout::RandrDisplayLayout(XTestConnection& connection) : m_connection(connection) {}

std::optional<QRectF> RandrDisplayLayout::activeDisplayBounds(quint32 displayID)
{
    xcb_connection_t* connection = m_connection.get();
    // The 1 asks for active monitors only. With no error pointer given, a refused request shows up
    // just as a null reply.
    const UniqueHandle<xcb_randr_get_monitors_reply_t, free> monitors(xcb_randr_get_monitors_reply(
        connection, xcb_randr_get_monitors(connection, m_connection.root(), 1), nullptr));
    if (!monitors)
        return std::nullopt;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* monitor = it.data;
        // Must match the identifier rule in readRandrMonitors(): a monitor with outputs 66 and 70
        // answers to 66, not to 70.
        const quint32 id = xcb_randr_monitor_info_outputs_length(monitor) > 0
                               ? xcb_randr_monitor_info_outputs(monitor)[0]
                               : monitor->name;
        if (id == displayID)
            return QRectF(monitor->x, monitor->y, monitor->width, monitor->height);
    }
    return std::nullopt;
}
