#pragma once

#include "common/Result.h"

#include <QList>
#include <QRect>
#include <QString>

class X11Connection;

// One RandR monitor as a display of this host: its identifier is the
// monitor's first output XID, or its name atom when it has no output, so
// that capture and input name the same display alike; its place on the root
// window is in pixels.
struct RandrMonitor {
    quint32 id = 0;
    QRect geometry;
    // Where its name is read from: the atom RandR names it by, and its
    // first output (0 when it has none).
    quint32 nameAtom = 0;
    quint32 output = 0;
};

// What a monitor is called and the connector it is plugged into.
struct RandrMonitorName {
    QString name;
    QString connector;
};

// The active monitors of the connection's screen, in the server's order.
// Two round trips on the caller's thread.
Result<QList<RandrMonitor>> readRandrMonitors(X11Connection& connection);

// The names of the monitors, in their order: the EDID product name of the
// first output, else that output's name ("DP-1", also its connector), else
// the name of the monitor's atom. What the server does not answer is left
// empty; names never fail the listing. Two round trips for all of them, on
// the caller's thread.
QList<RandrMonitorName> readRandrMonitorNames(X11Connection& connection, const QList<RandrMonitor>& monitors);
