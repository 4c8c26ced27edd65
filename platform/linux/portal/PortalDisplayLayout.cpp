/*
 * Finds a display's bounds by searching the capture service's last listing on each call, so a
 * display absent from it has none.
 */
#include "platform/linux/portal/PortalDisplayLayout.h"

#include "platform/linux/portal/PortalCaptureService.h"

PortalDisplayLayout::PortalDisplayLayout(const PortalCaptureService& capture)
    : m_capture(capture)
{
}

std::optional<QRectF> PortalDisplayLayout::activeDisplayBounds(quint32 displayID)
{
    for (const PortalStream& stream : m_capture.listedStreams()) {
        if (stream.displayID == displayID)
            return QRectF(stream.geometry);
    }
    return std::nullopt;
}
