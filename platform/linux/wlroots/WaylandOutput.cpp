/*
 * Turns what the compositor said about an output into its pixel size, its rectangle in points, a
 * readable name and the capture service's display entry. captureDisplay() builds on the other
 * three, so a change to pixels() or layout() also changes the scale it reports.
 */
#include "platform/linux/wlroots/WaylandOutput.h"

#include "platform/DisplayName.h"
#include "platform/linux/ConnectorDisplayID.h"

#include <QStringList>

#include <algorithm>

namespace {

// What compositors send for a make or model they do not know.
bool isPlaceholder(const QString& text)
{
    return text.isEmpty() || text.compare(u"unknown", Qt::CaseInsensitive) == 0
        || text.compare(u"<unknown>", Qt::CaseInsensitive) == 0;
}

} // namespace

QSize WaylandOutput::pixels() const
{
    return turnsAQuarter(transform) ? mode.transposed() : mode;
}

QRect WaylandOutput::layout() const
{
    const QSize turned = pixels();
    // A scale of 0 would divide by zero, so it counts as 1. Without a logical size, a 3840x2160
    // mode with transform 1 and scale 2 becomes 2160x3840 pixels and 1080x1920 points.
    const qint32 divisor = std::max(scale, 1);
    return QRect(logicalPosition.value_or(position),
                 logicalSize.value_or(QSize(turned.width() / divisor, turned.height() / divisor)));
}

QString WaylandOutput::displayName() const
{
    if (const QString described = displayNameFrom(description); !described.isEmpty())
        return described;
    QStringList known;
    for (const QString& part : {displayNameFrom(make), displayNameFrom(model)}) {
        if (!isPlaceholder(part))
            known.append(part);
    }
    if (!known.isEmpty())
        return known.join(u' ');
    return displayNameFrom(name);
}

CaptureDisplay WaylandOutput::captureDisplay() const
{
    const QRect points = layout();
    CaptureDisplay display;
    display.id = connectorDisplayID(name);
    display.width = points.width();
    display.height = points.height();
    // 3840 pixels over 2560 points give 1.5.
    display.pointPixelScale = points.width() > 0 ? double(pixels().width()) / points.width() : 1.0;
    display.name = displayName();
    display.connector = displayNameFrom(name);
    return display;
}
