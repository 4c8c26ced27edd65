#pragma once

#include "common/Result.h"

#include <QList>
#include <QRect>

class X11Connection;

// One RandR monitor as a display of this host: its identifier is the
// monitor's first output XID, or its name atom when it has no output, so
// that capture and input name the same display alike; its place on the root
// window is in pixels.
struct RandrMonitor {
    quint32 id = 0;
    QRect geometry;
};

// The active monitors of the connection's screen, in the server's order.
// Two round trips on the caller's thread.
Result<QList<RandrMonitor>> readRandrMonitors(X11Connection& connection);
