#pragma once

#include "common/Result.h"

#include <QList>
#include <QRect>
#include <QString>

#include <glib.h>

// One screen the portal shares in a session: its PipeWire node and where it
// lies in the desktop's space (logical pixels).
struct PortalStream {
    quint32 node = 0;
    QRect geometry;
    // The display identifier the host gives it: from its place on the
    // desktop, so a monitor keeps it from one session to the next.
    quint32 displayID = 0;

    bool operator==(const PortalStream&) const = default;
};

// The streams of a Start response's `streams` value (a(ua{sv})). A stream
// without a size cannot be captured and is left out; one without a position
// lies at the origin (a portal may leave it out for a single monitor). Fails
// when the value is not a stream list or when no stream is usable.
Result<QList<PortalStream>> portalStreamsFrom(GVariant* streams);
