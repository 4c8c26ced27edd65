/*
 * Turns the portal's stream list into PortalStream values, dropping unusable ones and deriving a
 * display identifier from each position.
 */
#include "platform/linux/portal/PortalStreams.h"

#include "platform/linux/ConnectorDisplayID.h"

Result<QList<PortalStream>> portalStreamsFrom(GVariant* streams)
{
    if (!streams || !g_variant_is_of_type(streams, G_VARIANT_TYPE("a(ua{sv})")))
        return TessalError{QStringLiteral("The desktop portal shared no screen.")};
    QList<PortalStream> list;
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    guint32 node = 0;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
        gint32 x = 0;
        gint32 y = 0;
        gint32 width = 0;
        gint32 height = 0;
        const bool sized = g_variant_lookup(properties, "size", "(ii)", &width, &height);
        g_variant_lookup(properties, "position", "(ii)", &x, &y);
        // The @ format gives a new reference for each entry; it is released before the size check
        // so that skipped entries are not leaked.
        g_variant_unref(properties);
        if (!sized || width < 2 || height < 2)
            continue;
        // The identifier is made from the position as text: a monitor at x 1920, y 0 gives 1920,0.
        list.append({node, QRect(x, y, width, height), connectorDisplayID(QStringLiteral("%1,%2").arg(x).arg(y))});
    }
    if (list.isEmpty())
        return TessalError{QStringLiteral("The desktop portal shared no screen.")};
    return list;
}
