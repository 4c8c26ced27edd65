#pragma once

#include <QRectF>

#include <optional>

// Where the displays of this computer are, for mapping pointer positions.
//
// Main thread only; owned by whoever created it.
class DisplayLayout {
public:
    virtual ~DisplayLayout() = default;

    // The bounds of the display in the global display space (points), or
    // nothing when no active display has this identifier.
    virtual std::optional<QRectF> activeDisplayBounds(quint32 displayID) = 0;
};
