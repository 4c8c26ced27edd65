#pragma once

#include "common/Result.h"

#include <QList>
#include <QRect>

#include <xcb/xcb.h>

// One RandR monitor as a display of this host: its identifier is the
// monitor's first output XID, or its name atom when it has no output, so
// that capture and input name the same display alike; its place on the root
// window is in pixels.
struct RandrMonitor {
    quint32 id = 0;
    QRect geometry;
};

// The active monitors of the screen whose root window is `root`, in the
// server's order. A round trip on the caller's thread.
Result<QList<RandrMonitor>> readRandrMonitors(xcb_connection_t* connection, xcb_window_t root);
