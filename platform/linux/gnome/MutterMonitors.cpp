/*
 * Turns mutter's display state reply into a list of logical monitors. The reply is read in two
 * passes: the physical monitors are first gathered by connector with their current mode, then each
 * logical monitor looks up the connector it shows and combines that mode with its own position,
 * scale and transform. One logical monitor that cannot be resolved makes the whole reply fail, so
 * a caller never gets a partial list.
 */
#include "platform/linux/gnome/MutterMonitors.h"

#include "platform/DisplayName.h"
#include "platform/linux/ConnectorDisplayID.h"

#include <QHash>

#include <cmath>
#include <optional>

namespace {

constexpr char kStateType[] = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";
constexpr quint32 kLogicalLayoutMode = 1;
// Transforms 1, 3, 5 and 7 turn the monitor by 90 or 270 degrees.
bool swapsSides(quint32 transform)
{
    return transform % 2 == 1;
}

TessalError unreadable()
{
    return {QStringLiteral("The desktop reported its displays in a form this host cannot read.")};
}

// What a connector's monitor says of itself.
struct PhysicalMonitor {
    // Stays empty when no mode of the monitor is flagged as current; a logical monitor showing it
    // then fails the whole reply.
    std::optional<QSize> currentMode;
    QString displayName;
};

QHash<QString, PhysicalMonitor> physicalMonitors(GVariant* monitors)
{
    QHash<QString, PhysicalMonitor> physical;
    GVariantIter iter;
    g_variant_iter_init(&iter, monitors);
    const gchar* connector = nullptr;
    GVariantIter* modeIter = nullptr;
    GVariant* monitorProperties = nullptr;
    while (g_variant_iter_next(&iter, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr, nullptr,
                               &modeIter, &monitorProperties)) {
        PhysicalMonitor& monitor = physical[QString::fromUtf8(connector)];
        const gchar* displayName = nullptr;
        // The string is borrowed from the properties, so it is converted before they are released.
        if (g_variant_lookup(monitorProperties, "display-name", "&s", &displayName))
            monitor.displayName = displayNameFrom(QString::fromUtf8(displayName));
        g_variant_unref(monitorProperties);
        GVariant* mode = nullptr;
        while ((mode = g_variant_iter_next_value(modeIter))) {
            gint32 width = 0;
            gint32 height = 0;
            GVariant* properties = nullptr;
            g_variant_get(mode, "(&siiddad@a{sv})", nullptr, &width, &height, nullptr, nullptr, nullptr, &properties);
            gboolean current = FALSE;
            // A mode without the flag leaves `current` at FALSE, since a failed lookup writes
            // nothing.
            g_variant_lookup(properties, "is-current", "b", &current);
            if (current)
                monitor.currentMode = QSize(width, height);
            g_variant_unref(properties);
            g_variant_unref(mode);
        }
        g_variant_iter_free(modeIter);
    }
    return physical;
}

} // namespace

Result<QList<MutterMonitor>> mutterMonitorsFromState(GVariant* state)
{
    // The format strings below rely on exactly this type, so it is checked once, before anything
    // is unpacked.
    if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE(kStateType)))
        return unreadable();
    GVariant* physical = g_variant_get_child_value(state, 1);
    GVariant* logical = g_variant_get_child_value(state, 2);
    GVariant* properties = g_variant_get_child_value(state, 3);
    const QHash<QString, PhysicalMonitor> monitors = physicalMonitors(physical);
    quint32 layoutMode = kLogicalLayoutMode;
    // Without this property the logical default set above stays in force.
    g_variant_lookup(properties, "layout-mode", "u", &layoutMode);

    QList<MutterMonitor> result;
    bool readable = true;
    GVariantIter iter;
    g_variant_iter_init(&iter, logical);
    gint32 x = 0;
    gint32 y = 0;
    double scale = 1.0;
    guint32 transform = 0;
    GVariantIter* shown = nullptr;
    while (g_variant_iter_next(&iter, "(iiduba(ssss)@a{sv})", &x, &y, &scale, &transform, nullptr, &shown, nullptr)) {
        const gchar* connector = nullptr;
        const bool named = g_variant_iter_next(shown, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
        const QString name = named ? QString::fromUtf8(connector) : QString();
        // The connector name was copied above because it points into data this iterator keeps
        // alive.
        g_variant_iter_free(shown);
        const auto shownMonitor = monitors.constFind(name);
        // Written as !(scale > 0) so that NaN is refused along with zero and negative values;
        // infinity needs the second test.
        if (!named || shownMonitor == monitors.constEnd() || !shownMonitor->currentMode || !(scale > 0)
            || !std::isfinite(scale)) {
            // The loop goes on instead of returning, so that the releases after it still run.
            readable = false;
            continue;
        }
        const QSize mode = *shownMonitor->currentMode;
        const QSize pixels = swapsSides(transform) ? mode.transposed() : mode;
        // A 3840x2160 mode with transform 1 and scale 2 gives 2160x3840 pixels, and a layout of
        // 1080x1920 in logical mode or 2160x3840 otherwise.
        const double points = layoutMode == kLogicalLayoutMode ? scale : 1.0;
        MutterMonitor monitor;
        monitor.id = connectorDisplayID(name);
        monitor.connector = name;
        monitor.displayName = shownMonitor->displayName;
        monitor.pixels = pixels;
        monitor.scale = scale;
        monitor.layout = QRectF(x, y, pixels.width() / points, pixels.height() / points);
        result.append(monitor);
    }
    g_variant_unref(properties);
    g_variant_unref(logical);
    g_variant_unref(physical);
    if (!readable)
        return unreadable();
    return result;
}
