#pragma once

#include "platform/DisplayLayout.h"
#include "platform/linux/GLibHandles.h"
#include "platform/linux/gnome/MutterMonitors.h"

#include <QList>
#include <QObject>

// Where the monitors of a GNOME desktop are, from mutter's DisplayConfig:
// read once when made and again whenever mutter reports a change (or comes
// back after leaving the bus), so that each question is answered at once.
//
// Main thread only. Uses the bus connection without owning it; it must outlive this object.
class GnomeDisplayLayout final : public QObject, public DisplayLayout {
    Q_OBJECT

public:
    explicit GnomeDisplayLayout(GDBusConnection* connection, QObject* parent = nullptr);
    ~GnomeDisplayLayout() override;

    std::optional<QRectF> activeDisplayBounds(quint32 displayID) override;
    QList<MutterMonitor> monitors() const { return m_monitors; }

private:
    // Asked for by name from GLib's signal callbacks.
    Q_INVOKABLE void reload();
    void take(GVariant* state);

    GDBusConnection* m_connection;
    GCancellableHandle m_cancellable;
    QList<guint> m_subscriptions;
    QList<MutterMonitor> m_monitors;
};
