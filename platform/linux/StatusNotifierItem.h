#pragma once

#include "common/Result.h"
#include "platform/StatusIndicator.h"
#include "platform/linux/GLibHandles.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The status icon as the trays of KDE Plasma, GNOME (with its AppIndicator
// extension) and waybar show one: an org.kde.StatusNotifierItem object with
// a com.canonical.dbusmenu menu beside it, under a bus name of its own
// (org.kde.StatusNotifierItem-PID-N), on a session bus connection of its
// own, registered with the desktop's org.kde.StatusNotifierWatcher. A
// watcher that comes later (the tray started after us, or restarted) is
// registered with when it takes its name; without one the item waits
// quietly. Closing the connection when this goes takes the icon away.
//
// Every call from the bus is treated as outside input: menu ids, events
// and property lists are checked against what is on show, and anything
// else is answered with an error and changes nothing.
//
// Main thread only. Owns its bus connection.
class StatusNotifierItem final : public QObject, public StatusIndicator {
    Q_OBJECT

public:
    // The icon named as it is in the theme, drawn at a few sizes, for trays
    // that cannot find the name in their theme (a build that is not installed).
    using IconImages = std::function<QList<QImage>(const QString& iconName)>;

    // What the tray shows as the item's name; `id` stays the same across runs.
    struct Identity {
        QString id;
        QString title;
    };

    static constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
    static constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
    static constexpr char kItemPath[] = "/StatusNotifierItem";
    static constexpr char kMenuPath[] = "/MenuBar";

    // Fails when there is no session bus or the name cannot be had.
    static Result<std::unique_ptr<StatusNotifierItem>> open(Identity identity, IconImages images);
    ~StatusNotifierItem() override;

    void show(const StatusIndicatorLook& look) override;
    void setEntryHandler(EntryHandler handler) override { m_entryHandler = std::move(handler); }
    void setActivateHandler(ActivateHandler handler) override { m_activateHandler = std::move(handler); }

    // The bus name the item is registered under.
    QString serviceName() const { return m_serviceName; }
    // A watcher has accepted the item since it last took its name.
    bool registered() const { return m_registered; }

Q_SIGNALS:
    void registeredChanged();

private:
    StatusNotifierItem(GDBusConnectionHandle connection, QString serviceName, Identity identity, IconImages images);

    Result<void> exportObjects();
    void registerWithWatcher();
    void setRegistered(bool registered);

    GVariant* itemProperty(const gchar* name);
    GVariant* iconPixmap();
    GVariant* toolTip();
    void activate();

    GVariant* menuProperty(const gchar* name);
    // Each returns the reply, or nothing with `error` set.
    GVariant* layout(GVariant* parameters, GError** error);
    GVariant* groupProperties(GVariant* parameters, GError** error);
    GVariant* entryProperty(GVariant* parameters, GError** error);
    GVariant* event(GVariant* parameters, GError** error);
    GVariant* eventGroup(GVariant* parameters, GError** error);
    GVariant* aboutToShow(GVariant* parameters, GError** error);
    GVariant* aboutToShowGroup(GVariant* parameters, GError** error);
    // True when the event named a menu entry; clicks on an enabled one are carried out later.
    bool takeEvent(qint32 id, const gchar* eventId);
    GVariant* entryLayout(int entry, const QList<QString>& names) const;
    GVariant* entryProperties(int entry, const QList<QString>& names) const;

    void emitItemSignal(const char* name, GVariant* parameters = nullptr);
    void emitMenuSignal(const char* name, GVariant* parameters);

    static void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property,
                           GError** error, gpointer self);
    static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self);

    GDBusConnectionHandle m_connection;
    const QString m_serviceName;
    const Identity m_identity;
    const IconImages m_images;
    GCancellableHandle m_cancellable;
    guint m_itemRegistration = 0;
    guint m_menuRegistration = 0;
    guint m_watcherSubscription = 0;

    StatusIndicatorLook m_look;
    // The drawn icon of m_look.iconName; drawn again only when the name changes.
    GVariantHandle m_pixmap;
    // Of the menu's layout; a new label or entry makes a new one.
    quint32 m_revision = 1;
    EntryHandler m_entryHandler;
    ActivateHandler m_activateHandler;

    bool m_registered = false;
    // The registration whose reply counts; a watcher taking its name starts a new one.
    quint64 m_generation = 0;
};
