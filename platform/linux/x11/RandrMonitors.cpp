/*
 * Lists the active monitors in two steps: it agrees on a RandR version, then asks for the monitors
 * and copies each into a plain value. A lost connection is told apart from a refusal at each step,
 * so that the user reads about the loss rather than about a missing feature.
 */
#include "platform/linux/x11/RandrMonitors.h"

#include "platform/linux/x11/X11Connection.h"

#include <xcb/randr.h>

Result<QList<RandrMonitor>> readRandrMonitors(X11Connection& connection)
{
    xcb_connection_t* c = connection.get();
    if (!connection.hasExtension(&xcb_randr_id))
        return TessalError{connection.lost() ? connection.lossDescription()
                                             : QStringLiteral("The X server does not offer RandR.")};
    // Monitors came with RandR 1.5; the client has to announce that version.
    const auto version = connection.reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c, 1, 5));
    if (connection.lost())
        return TessalError{connection.lossDescription()};
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return TessalError{QStringLiteral("The X server does not list monitors (RandR 1.5 is missing).")};

    xcb_generic_error_t* rawError = nullptr;
    const auto reply
        = connection.reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c, connection.root(), 1), &rawError);
    // Owns the error from here on, so it is freed on every return below; it is null when the
    // server sent none.
    const XcbReply<xcb_generic_error_t> error(rawError);
    if (connection.lost())
        return TessalError{connection.lossDescription()};
    if (!reply) {
        return TessalError{QStringLiteral("The X server did not list its monitors (X error %1).")
                               .arg(error ? int(error->error_code) : 0)};
    }

    QList<RandrMonitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        // The output list is read only when it has an entry; its first one is the identifier.
        const quint32 id = info->nOutput > 0 ? xcb_randr_monitor_info_outputs(info)[0] : info->name;
        monitors.append({id, QRect(info->x, info->y, info->width, info->height)});
    }
    return monitors;
}
