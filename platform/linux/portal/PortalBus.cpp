/*
 * Builds a Request path by dropping the unique name's leading colon, turning its dots into
 * underscores and appending the token.
 */
#include "platform/linux/portal/PortalBus.h"

namespace PortalBus {

QString requestPath(GDBusConnection* connection, const QString& token)
{
    // ":1.42" becomes "1_42".
    QString sender = QString::fromUtf8(g_dbus_connection_get_unique_name(connection));
    sender.remove(0, 1).replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

} // namespace PortalBus
