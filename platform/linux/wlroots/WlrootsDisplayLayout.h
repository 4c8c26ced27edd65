#pragma once

#include "platform/DisplayLayout.h"

class WlrootsConnection;

// Where the outputs of a wlroots compositor are in its layout (points), as
// its connection last heard.
//
// Main thread only. Uses the connection without owning it.
class WlrootsDisplayLayout final : public DisplayLayout {
public:
    explicit WlrootsDisplayLayout(WlrootsConnection& connection) : m_connection(connection) {}

    std::optional<QRectF> activeDisplayBounds(quint32 displayID) override;

private:
    WlrootsConnection& m_connection;
};
