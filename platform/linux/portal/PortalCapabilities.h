#pragma once

#include "platform/linux/GLibHandles.h"

#include <QObject>

// What the desktop portal offers this process: the versions of its
// RemoteDesktop and ScreenCast interfaces, their device, source and cursor
// types. Read when made (waited for, so the first question finds the
// answer), again without waiting whenever the portal takes its name on the
// bus, and all zero while the name has no owner.
//
// Main thread only. Uses the bus connection without owning it; it must outlive this object.
class PortalCapabilities final : public QObject {
    Q_OBJECT

public:
    struct Values {
        quint32 remoteDesktopVersion = 0;
        quint32 deviceTypes = 0;
        quint32 screenCastVersion = 0;
        quint32 sourceTypes = 0;
        quint32 cursorModes = 0;

        bool operator==(const Values&) const = default;
    };

    explicit PortalCapabilities(GDBusConnection* connection, QObject* parent = nullptr);
    ~PortalCapabilities() override;

    const Values& values() const { return m_values; }
    // Keyboard and pointer both offered.
    bool offersInput() const;
    // Monitors offered.
    bool offersScreens() const;
    // Whether a session of this kind can be restored without asking again.
    bool persists(bool devices) const;

    // Reads the portal's answer again; the latest read wins.
    void reload();

private:
    static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self);

    GDBusConnection* m_connection;
    GCancellableHandle m_cancellable;
    guint m_subscription = 0;
    Values m_values;
    // The read whose replies count; an owner change starts a new one.
    quint64 m_generation = 0;
};
