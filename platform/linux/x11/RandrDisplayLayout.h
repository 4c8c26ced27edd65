#pragma once

#include "platform/DisplayLayout.h"

class XTestConnection;

// The displays as RandR monitors: a display's identifier is its monitor's
// first output, or the monitor's name atom when it has no output; the active
// monitors are the active displays; root-window pixels are points.
//
// Main thread only. Uses the connection without owning it; it must outlive this object.
class RandrDisplayLayout final : public DisplayLayout {
public:
    explicit RandrDisplayLayout(XTestConnection& connection);

    std::optional<QRectF> activeDisplayBounds(quint32 displayID) override;

private:
    XTestConnection& m_connection;
};
