/*
 * Turns an output's reported mode, transform, scale and logical geometry into its pixel size, its
 * rectangle in points and the display entry offered for capture.
 */
#include "platform/linux/wlroots/WaylandOutput.h"

#include "platform/linux/ConnectorDisplayID.h"

#include <algorithm>

QSize WaylandOutput::pixels() const
{
    return turnsAQuarter(transform) ? mode.transposed() : mode;
}

QRect WaylandOutput::layout() const
{
    const QSize turned = pixels();
    // Without logical values, a 3840x2160 mode with transform 1 and scale 2 has pixels of
    // 2160x3840, a layout of 1080x1920 and a pointPixelScale of 2.0.
    const qint32 divisor = std::max(scale, 1);
    return QRect(logicalPosition.value_or(position),
                 logicalSize.value_or(QSize(turned.width() / divisor, turned.height() / divisor)));
}

CaptureDisplay WaylandOutput::captureDisplay() const
{
    const QRect points = layout();
    CaptureDisplay display;
    display.id = connectorDisplayID(name);
    display.width = points.width();
    display.height = points.height();
    display.pointPixelScale = points.width() > 0 ? double(pixels().width()) / points.width() : 1.0;
    return display;
}
