#include "media/DisplayTitles.h"

#include <QHash>
#include <QSet>

namespace {

// Whether every one of them has a connector of its own.
bool connectorsTellApart(const QList<const CaptureDisplay*>& sharing)
{
    QSet<QString> connectors;
    for (const CaptureDisplay* display : sharing) {
        if (display->connector.isEmpty() || connectors.contains(display->connector))
            return false;
        connectors.insert(display->connector);
    }
    return true;
}

} // namespace

QStringList displayTitles(const QList<CaptureDisplay>& displays)
{
    QHash<QString, QList<const CaptureDisplay*>> byName;
    for (const CaptureDisplay& display : displays) {
        if (!display.name.isEmpty())
            byName[display.name].append(&display);
    }

    QStringList titles;
    for (const CaptureDisplay& display : displays) {
        const QString size = QStringLiteral(" · %1 × %2").arg(display.width).arg(display.height);
        if (display.name.isEmpty()) {
            titles.append(QStringLiteral("Display %1").arg(display.id) + size);
            continue;
        }
        const QList<const CaptureDisplay*>& sharing = byName.value(display.name);
        QString title = display.name;
        if (sharing.size() > 1) {
            if (connectorsTellApart(sharing))
                title += QStringLiteral(" (%1)").arg(display.connector);
            else
                title += QStringLiteral(" %1").arg(sharing.indexOf(&display) + 1);
        }
        titles.append(title + size);
    }
    return titles;
}
