#pragma once

#include "common/Result.h"

#include <QList>
#include <QRectF>
#include <QSize>
#include <QString>

#include <glib.h>

// One logical monitor of a GNOME desktop, as mutter's DisplayConfig reports it.
struct MutterMonitor {
    quint32 id = 0;
    // The connector of the monitor it shows (the first, when mirrored).
    QString connector;
    // Position and size in the desktop's layout (points); the pointer moves in this space.
    QRectF layout;
    // The picture's size in pixels, as a screen cast of it delivers it.
    QSize pixels;
    double scale = 1.0;
    // The shown monitor's "display-name" ("Dell Inc. 27\""), cleaned by
    // displayNameFrom(); empty when mutter gives none.
    QString displayName;

    bool operator==(const MutterMonitor&) const = default;
};

// The logical monitors in a reply of DisplayConfig.GetCurrentState
// (signature (ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})). The
// layout is in points when the reply's "layout-mode" is logical (1, mutter's
// default on Wayland) and in pixels otherwise. Fails on a reply of another
// shape, or one that names a monitor without a current mode.
Result<QList<MutterMonitor>> mutterMonitorsFromState(GVariant* state);
