#pragma once

#include "platform/DisplayLayout.h"

class PortalCaptureService;

// Where the screens the portal shares are: those of the capture service's
// last listing, in the desktop's space.
//
// Main thread only. The service must outlive this object.
class PortalDisplayLayout final : public DisplayLayout {
public:
    explicit PortalDisplayLayout(const PortalCaptureService& capture);

    std::optional<QRectF> activeDisplayBounds(quint32 displayID) override;

private:
    const PortalCaptureService& m_capture;
};
