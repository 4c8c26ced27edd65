/*
 * Reads the server's monitor list in three steps, each a condition for the next: the extension is
 * present, the version is high enough, then the list itself is requested. Each step that fails
 * returns its own error text, and an empty list counts as success.
 */
#include "platform/linux/RandrMonitors.h"

#include "common/UniqueHandle.h"

#include <xcb/randr.h>

#include <cstdlib>

Result<QList<RandrMonitor>> readRandrMonitors(xcb_connection_t* connection, xcb_window_t root)
{
    // A request of a missing extension would close the connection.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_randr_id);
    if (!extension || !extension->present)
        return TessalError{QStringLiteral("The X server does not offer RandR.")};
    // Monitors came with RandR 1.5; the client has to announce that version.
    const UniqueHandle<xcb_randr_query_version_reply_t, std::free> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // The minor version matters only for major version 1: 1.4 is refused, 1.5 and 2.0 pass.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return TessalError{QStringLiteral("The X server does not list monitors (RandR 1.5 is missing).")};

    xcb_generic_error_t* rawError = nullptr;
    const UniqueHandle<xcb_randr_get_monitors_reply_t, std::free> reply(
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), &rawError));
    // Wrapped only after the call, which fills in rawError; the caller of xcb has to free the
    // error it receives.
    const UniqueHandle<xcb_generic_error_t, std::free> error(rawError);
    if (!reply) {
        // Code 0 means that no reply and no X error came, as when the connection breaks.
        return TessalError{QStringLiteral("The X server did not list its monitors (X error %1).")
                               .arg(error ? int(error->error_code) : 0)};
    }

    QList<RandrMonitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        const quint32 id = info->nOutput > 0 ? xcb_randr_monitor_info_outputs(info)[0] : info->name;
        monitors.append({id, QRect(info->x, info->y, info->width, info->height)});
    }
    return monitors;
}
