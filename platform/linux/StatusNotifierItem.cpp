// The item and its menu on the bus, as trays read them:
//
//   org.kde.StatusNotifierItem at /StatusNotifierItem
//     properties Category "ApplicationStatus", Id, Title, Status ("Passive",
//     "Active", "NeedsAttention"), WindowId, IconThemePath, IconName,
//     IconPixmap a(iiay) (width, height, ARGB32 in network byte order),
//     OverlayIcon*, AttentionIcon* (the same icon), AttentionMovieName,
//     ToolTip (s icon name, a(iiay) icon, s title, s text), ItemIsMenu, Menu;
//     methods ContextMenu, Activate, SecondaryActivate (x, y), Scroll;
//     signals NewTitle, NewIcon, NewAttentionIcon, NewOverlayIcon,
//     NewToolTip, NewStatus(s).
//   com.canonical.dbusmenu at /MenuBar
//     the root (id 0) holds one entry per menu line, ids 1..N in order, each
//     with "label" and "enabled"; GetLayout, GetGroupProperties,
//     GetProperty, Event ("clicked" carries an entry out), EventGroup,
//     AboutToShow, AboutToShowGroup; signals LayoutUpdated(u revision,
//     i parent) when labels or entries change, ItemsPropertiesUpdated when
//     only "enabled" does.
//   org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem(s our bus name)
//     once the item is on the bus and whenever the watcher's name gets a new owner.
#include "platform/linux/StatusNotifierItem.h"

#include "platform/linux/SessionBus.h"

#include <QMetaObject>
#include <QPointer>
#include <QtEndian>

#include <atomic>

#include <unistd.h>

namespace {

// Both names also stand in the introspection below and must match it; onGet() tells the two
// objects apart by kMenuInterface.
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kCategory[] = "ApplicationStatus";
// The dbusmenu version whose layout and events this follows.
constexpr quint32 kMenuVersion = 3;
// Entry ids are the index in the look's menu plus one, which leaves 0 to the root: the first line,
// index 0, has id 1.
constexpr qint32 kRootId = 0;
// A request names our few entries; more ids than this in one call is not a tray's.
constexpr gsize kMaxIdsPerCall = 64;
// IconPixmap images larger than a tray could want are left out.
constexpr int kMaxIconSide = 256;
// RequestName: fail rather than queue when the name is taken.
constexpr quint32 kDoNotQueue = 4;
// The one answer to RequestName that open() accepts; with kDoNotQueue set, a name owned by another
// connection gives a different number.
constexpr quint32 kPrimaryOwner = 1;

// GDBus checks incoming calls against this text before a handler sees them, so the handlers can
// unpack their parameters without checking types. The order of the interfaces matters:
// exportObjects() registers the first as the item and the second as the menu. A property's type
// here must match what itemProperty() or menuProperty() returns for it.
constexpr char kIntrospection[]
    = "<node>"
      "  <interface name='org.kde.StatusNotifierItem'>"
      "    <property name='Category' type='s' access='read'/>"
      "    <property name='Id' type='s' access='read'/>"
      "    <property name='Title' type='s' access='read'/>"
      "    <property name='Status' type='s' access='read'/>"
      "    <property name='WindowId' type='i' access='read'/>"
      "    <property name='IconThemePath' type='s' access='read'/>"
      "    <property name='IconName' type='s' access='read'/>"
      "    <property name='IconPixmap' type='a(iiay)' access='read'/>"
      "    <property name='OverlayIconName' type='s' access='read'/>"
      "    <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
      "    <property name='AttentionIconName' type='s' access='read'/>"
      "    <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
      "    <property name='AttentionMovieName' type='s' access='read'/>"
      "    <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
      "    <property name='ItemIsMenu' type='b' access='read'/>"
      "    <property name='Menu' type='o' access='read'/>"
      "    <method name='ContextMenu'><arg name='x' type='i'/><arg name='y' type='i'/></method>"
      "    <method name='Activate'><arg name='x' type='i'/><arg name='y' type='i'/></method>"
      "    <method name='SecondaryActivate'><arg name='x' type='i'/><arg name='y' type='i'/></method>"
      "    <method name='Scroll'><arg name='delta' type='i'/><arg name='orientation' type='s'/></method>"
      "    <signal name='NewTitle'/>"
      "    <signal name='NewIcon'/>"
      "    <signal name='NewAttentionIcon'/>"
      "    <signal name='NewOverlayIcon'/>"
      "    <signal name='NewToolTip'/>"
      "    <signal name='NewStatus'><arg name='status' type='s'/></signal>"
      "  </interface>"
      "  <interface name='com.canonical.dbusmenu'>"
      "    <property name='Version' type='u' access='read'/>"
      "    <property name='TextDirection' type='s' access='read'/>"
      "    <property name='Status' type='s' access='read'/>"
      "    <property name='IconThemePath' type='as' access='read'/>"
      "    <method name='GetLayout'>"
      "      <arg name='parentId' type='i' direction='in'/>"
      "      <arg name='recursionDepth' type='i' direction='in'/>"
      "      <arg name='propertyNames' type='as' direction='in'/>"
      "      <arg name='revision' type='u' direction='out'/>"
      "      <arg name='layout' type='(ia{sv}av)' direction='out'/>"
      "    </method>"
      "    <method name='GetGroupProperties'>"
      "      <arg name='ids' type='ai' direction='in'/>"
      "      <arg name='propertyNames' type='as' direction='in'/>"
      "      <arg name='properties' type='a(ia{sv})' direction='out'/>"
      "    </method>"
      "    <method name='GetProperty'>"
      "      <arg name='id' type='i' direction='in'/>"
      "      <arg name='name' type='s' direction='in'/>"
      "      <arg name='value' type='v' direction='out'/>"
      "    </method>"
      "    <method name='Event'>"
      "      <arg name='id' type='i' direction='in'/>"
      "      <arg name='eventId' type='s' direction='in'/>"
      "      <arg name='data' type='v' direction='in'/>"
      "      <arg name='timestamp' type='u' direction='in'/>"
      "    </method>"
      "    <method name='EventGroup'>"
      "      <arg name='events' type='a(isvu)' direction='in'/>"
      "      <arg name='idErrors' type='ai' direction='out'/>"
      "    </method>"
      "    <method name='AboutToShow'>"
      "      <arg name='id' type='i' direction='in'/>"
      "      <arg name='needUpdate' type='b' direction='out'/>"
      "    </method>"
      "    <method name='AboutToShowGroup'>"
      "      <arg name='ids' type='ai' direction='in'/>"
      "      <arg name='updatesNeeded' type='ai' direction='out'/>"
      "      <arg name='idErrors' type='ai' direction='out'/>"
      "    </method>"
      "    <signal name='ItemsPropertiesUpdated'>"
      "      <arg name='updatedProps' type='a(ia{sv})'/>"
      "      <arg name='removedProps' type='a(ias)'/>"
      "    </signal>"
      "    <signal name='LayoutUpdated'><arg name='revision' type='u'/><arg name='parent' type='i'/></signal>"
      "    <signal name='ItemActivationRequested'><arg name='id' type='i'/><arg name='timestamp' type='u'/></signal>"
      "  </interface>"
      "</node>";

const char* statusName(StatusIndicatorLook::Status status)
{
    switch (status) {
    case StatusIndicatorLook::Status::passive:
        return "Passive";
    case StatusIndicatorLook::Status::active:
        return "Active";
    case StatusIndicatorLook::Status::needsAttention:
        return "NeedsAttention";
    }
    // Reached only by a value outside the enumeration.
    return "Passive";
}

// The result is floating, and the text is copied into it, so the temporary bytes may go at the end
// of the statement. The container or GDBus call it is handed to takes it over.
GVariant* utf8(const QString& text)
{
    return g_variant_new_string(text.toUtf8().constData());
}

// An array without elements cannot tell its own type, so the type is given.
GVariant* emptyPixmaps()
{
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Packs each image as (width, height, bytes), leaving out null images and those with a side above
// kMaxIconSide; a side of exactly 256 stays. When no image is left the result is still a valid,
// empty a(iiay).
GVariant* pixmapsOf(const QList<QImage>& images)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const QImage& image : images) {
        if (image.isNull() || image.width() > kMaxIconSide || image.height() > kMaxIconSide)
            continue;
        // After this each pixel is one quint32 of the form 0xAARRGGBB, whatever format the image
        // came in.
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        // Rows follow each other without padding: a 22 by 22 icon takes 22 * 22 * 4 = 1936 bytes.
        // The loop below writes each of them, so they need no initial value.
        QByteArray bytes(qsizetype(argb.width()) * argb.height() * 4, Qt::Uninitialized);
        auto* out = reinterpret_cast<uchar*>(bytes.data());
        for (int y = 0; y < argb.height(); ++y) {
            // Big-endian order puts alpha first on any host: 0x80FF2010 becomes the bytes 80 FF 20
            // 10.
            const auto* row = reinterpret_cast<const quint32*>(argb.constScanLine(y));
            for (int x = 0; x < argb.width(); ++x, out += 4)
                qToBigEndian(row[x], out);
        }
        // The array copies the bytes, so the buffer may go at the end of the round. "@ay" takes
        // the finished array as it is.
        g_variant_builder_add(&builder, "(ii@ay)", argb.width(), argb.height(),
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.constData(), gsize(bytes.size()), 1));
    }
    return g_variant_builder_end(&builder);
}

// The requested property names; empty asks for all of them.
QList<QString> namesOf(GVariant* names)
{
    // "&s" lends the string from the variant without a copy; fromUtf8() makes the one the list
    // keeps.
    QList<QString> list;
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name))
        list.append(QString::fromUtf8(name));
    return list;
}

// Names the tray asks for that we do not have are simply never matched, so they are left out of
// the answer without an error.
bool wanted(const QList<QString>& names, const char* name)
{
    return names.isEmpty() || names.contains(QLatin1StringView(name));
}

// Used by the menu's methods just before they return null; onMenuCall() then sends this error as
// the reply.
void setInvalid(GError** error, const char* message)
{
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, message);
}

// The process id keeps two processes apart, the counter two items of one process: in process 4242
// the first item is org.kde.StatusNotifierItem-4242-1 and the next ends in -2.
QString nextServiceName()
{
    // One number per item this process makes, as the names must differ.
    static std::atomic<int> made{0};
    return QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++made);
}

} // namespace

// Connects, exports the objects, takes the name and only then tells the watcher. Connecting and
// taking the name block the caller. A failure at any step returns early and destroys the item,
// whose destructor undoes the steps already done and closes the connection.
Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::open(Identity identity, IconImages images)
{
    auto connection = SessionBus::openPrivateConnection();
    if (!connection.ok())
        return connection.error();
    const QString name = nextServiceName();
    std::unique_ptr<StatusNotifierItem> item(
        new StatusNotifierItem(std::move(connection).value(), name, std::move(identity), std::move(images)));
    // On the bus before the name is: whoever sees the name finds the objects.
    if (const Result<void> exported = item->exportObjects(); !exported.ok())
        return exported.error();
    // Waits for the bus at most kProbeTimeout, 2000 ms, as this runs on the main thread.
    const SessionBus::Reply owned
        = SessionBus::call(item->m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.toUtf8().constData(), kDoNotQueue),
                           G_VARIANT_TYPE("(u)"), SessionBus::kProbeTimeout);
    if (!owned.ok())
        return TessalError{QStringLiteral("The tray icon's bus name could not be had: ") + owned.error().description()};
    quint32 answer = 0;
    g_variant_get(owned.value().get(), "(u)", &answer);
    if (answer != kPrimaryOwner)
        return TessalError{QStringLiteral("The tray icon's bus name is taken.")};
    // Does not wait for the watcher: the item is returned unregistered, and registeredChanged()
    // follows if a watcher accepts it. A desktop without a tray is therefore no error here.
    item->registerWithWatcher();
    return item;
}

// Listens for the watcher before open() first registers, so a watcher that appears between the two
// is not missed. The bus filters on the first argument, kWatcherName, so other names changing
// owner do not wake us. The empty pixmap is sunk to make it a reference of our own, which lets
// m_pixmap be read before the first show().
StatusNotifierItem::StatusNotifierItem(GDBusConnectionHandle connection, QString serviceName, Identity identity,
                                       IconImages images)
    : m_connection(std::move(connection))
    , m_serviceName(std::move(serviceName))
    , m_identity(std::move(identity))
    , m_images(std::move(images))
    , m_cancellable(g_cancellable_new())
    , m_pixmap(g_variant_ref_sink(emptyPixmaps()))
{
    m_watcherSubscription = g_dbus_connection_signal_subscribe(
        m_connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierItem::onNameOwnerChanged, this, nullptr);
}

// The subscription and both objects hold a bare pointer to this item, so they go before it does. A
// registration call still under way is cancelled; its callback runs later with an error, finds the
// QPointer empty and does nothing. The ids are checked because exportObjects() may have failed
// before setting them.
StatusNotifierItem::~StatusNotifierItem()
{
    g_cancellable_cancel(m_cancellable.get());
    g_dbus_connection_signal_unsubscribe(m_connection.get(), m_watcherSubscription);
    if (m_itemRegistration)
        g_dbus_connection_unregister_object(m_connection.get(), m_itemRegistration);
    if (m_menuRegistration)
        g_dbus_connection_unregister_object(m_connection.get(), m_menuRegistration);
    // The name goes with the connection, and the watcher takes the icon away.
    g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
}

// Parses the introspection and registers both objects with this item as their user data.
// Registering returns 0 on failure, otherwise an id the destructor needs.
Result<void> StatusNotifierItem::exportObjects()
{
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) {
        const GErrorHandle owned(error);
        return TessalError{SessionBus::errorText(error)};
    }
    // Both tables read properties through onGet() and have no setter, as the introspection
    // declares each property read-only.
    static const GDBusInterfaceVTable itemTable = {&StatusNotifierItem::onItemCall, &StatusNotifierItem::onGet,
                                                   nullptr, {}};
    static const GDBusInterfaceVTable menuTable = {&StatusNotifierItem::onMenuCall, &StatusNotifierItem::onGet,
                                                   nullptr, {}};
    m_itemRegistration = g_dbus_connection_register_object(m_connection.get(), kItemPath, node->interfaces[0],
                                                           &itemTable, this, nullptr, &error);
    if (m_itemRegistration)
        m_menuRegistration = g_dbus_connection_register_object(m_connection.get(), kMenuPath, node->interfaces[1],
                                                               &menuTable, this, nullptr, &error);
    // The registrations hold their own references to the interface descriptions, so the parsed
    // tree can go now.
    g_dbus_node_info_unref(node);
    // When the item fails, the menu is not tried, so this one check covers both, and error comes
    // from the registration that failed.
    if (!m_menuRegistration) {
        const GErrorHandle owned(error);
        return TessalError{QStringLiteral("The tray icon could not be put on the bus: ") + SessionBus::errorText(error)};
    }
    return {};
}

// Called by open() and again for each new owner of the watcher's name. The number tells a current
// reply from a late one: a call made as generation 1 is ignored if the owner changes before its
// reply, since onNameOwnerChanged() raises the number to 2 and the next call here to 3.
void StatusNotifierItem::registerWithWatcher()
{
    const quint64 generation = ++m_generation;
    SessionBus::callAsync(m_connection.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                          g_variant_new("(s)", m_serviceName.toUtf8().constData()), G_VARIANT_TYPE_UNIT,
                          m_cancellable.get(), [self = QPointer(this), generation](SessionBus::Reply reply) {
                              // No watcher, or one that refused: the icon waits for the next.
                              if (self && generation == self->m_generation && reply.ok())
                                  self->setRegistered(true);
                          });
}

// Signals only real changes, so a watcher that comes and goes without accepting the item causes no
// signal.
void StatusNotifierItem::setRegistered(bool registered)
{
    if (registered == m_registered)
        return;
    m_registered = registered;
    Q_EMIT registeredChanged();
}

// Compares the new look with the one before and sends only the signals for what differs, as trays
// read the item again on each. An equal look sends nothing. Icon, status, tool tip and menu are
// independent: one call can send signals for all of them.
void StatusNotifierItem::show(const StatusIndicatorLook& look)
{
    if (look == m_look)
        return;
    // The new look is stored before any signal goes out, so a tray that reads back at once gets
    // the new values, while the old ones stay here to compare with.
    const StatusIndicatorLook before = std::exchange(m_look, look);
    if (look.iconName != before.iconName) {
        // The images are made once per icon name and kept, not once per read. They are replaced
        // before the signals, so a tray never fetches the old icon in answer to NewIcon. Without
        // an image source the tray has the icon's name alone to go by.
        m_pixmap.reset(g_variant_ref_sink(m_images ? pixmapsOf(m_images(look.iconName)) : emptyPixmaps()));
        emitItemSignal("NewIcon");
        emitItemSignal("NewAttentionIcon");
    }
    if (look.status != before.status)
        emitItemSignal("NewStatus", g_variant_new("(s)", statusName(look.status)));
    if (look.toolTipTitle != before.toolTipTitle || look.toolTipText != before.toolTipText)
        emitItemSignal("NewToolTip");

    // Equal sizes are a condition for the loop, which indexes both menus with the same i. Only
    // labels count here: the same labels in the same order are the same layout.
    bool sameLayout = look.menu.size() == before.menu.size();
    for (int i = 0; sameLayout && i < look.menu.size(); ++i)
        sameLayout = look.menu.at(i).label == before.menu.at(i).label;
    if (!sameLayout) {
        // The revision goes out with the signal and with each GetLayout answer, so a tray can tell
        // whether the layout it holds is older. Returning here is enough even if "enabled" changed
        // as well, since the tray reads the whole layout again.
        ++m_revision;
        emitMenuSignal("LayoutUpdated", g_variant_new("(ui)", m_revision, kRootId));
        return;
    }
    // From here the menus have the same lines, and only their "enabled" can differ. If the second
    // of three lines is turned off, the signal carries one element: id 2 with enabled false.
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    bool anyUpdated = false;
    for (int i = 0; i < look.menu.size(); ++i) {
        if (look.menu.at(i).enabled == before.menu.at(i).enabled)
            continue;
        anyUpdated = true;
        g_variant_builder_add(&updated, "(i@a{sv})", i + 1, entryProperties(i, {QStringLiteral("enabled")}));
    }
    if (!anyUpdated) {
        // A builder that is not ended must be cleared, or what it holds leaks.
        g_variant_builder_clear(&updated);
        return;
    }
    // The second array would list removed properties; entries keep both of theirs, so it is empty.
    emitMenuSignal("ItemsPropertiesUpdated",
                   g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                 g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
}

// Answers a read with a value the caller takes over, or with null for an unknown name, which
// onGet() turns into an error. Values come from m_look as it is now, so a read needs no earlier
// signal.
GVariant* StatusNotifierItem::itemProperty(const gchar* name)
{
    const QByteArrayView property(name);
    if (property == "Category")
        return g_variant_new_string(kCategory);
    if (property == "Id")
        return utf8(m_identity.id);
    if (property == "Title")
        return utf8(m_identity.title);
    if (property == "Status")
        return g_variant_new_string(statusName(m_look.status));
    if (property == "WindowId")
        return g_variant_new_int32(0);
    // The attention icon is the same as the normal one, so a tray that switches to it under
    // NeedsAttention does not lose the icon.
    if (property == "IconName" || property == "AttentionIconName")
        return utf8(m_look.iconName);
    // The other branches give a new value away, but this one is kept for the next read, so the
    // caller gets a reference of its own.
    if (property == "IconPixmap" || property == "AttentionIconPixmap")
        return g_variant_ref(m_pixmap.get());
    if (property == "OverlayIconPixmap")
        return emptyPixmaps();
    if (property == "IconThemePath" || property == "OverlayIconName" || property == "AttentionMovieName")
        return g_variant_new_string("");
    if (property == "ToolTip")
        return toolTip();
    // Without an activation handler a click has nothing to run, so the tray is told that the item
    // is only a menu. The answer follows the handler at the time of the read; no signal tells of a
    // change.
    if (property == "ItemIsMenu")
        return g_variant_new_boolean(!m_activateHandler);
    if (property == "Menu")
        return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

// The icon name and images are left empty, so only the title and text show. g_variant_new() copies
// the strings before the temporary bytes go.
GVariant* StatusNotifierItem::toolTip()
{
    return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), m_look.toolTipTitle.toUtf8().constData(),
                         m_look.toolTipText.toUtf8().constData());
}

// Queued, so the handler runs from the event loop after onItemCall() has answered the tray, and a
// slow handler does not hold up the reply. Qt drops the call if this item is destroyed first. The
// handler is checked when the call runs, not when it is queued.
void StatusNotifierItem::activate()
{
    QMetaObject::invokeMethod(this, [this] {
        if (m_activateHandler)
            m_activateHandler();
    }, Qt::QueuedConnection);
}

// The menu object's counterpart of itemProperty(), with the same contract: a new value, or null
// for an unknown name. All of these are constant, so they need no change signal.
GVariant* StatusNotifierItem::menuProperty(const gchar* name)
{
    const QByteArrayView property(name);
    if (property == "Version")
        return g_variant_new_uint32(kMenuVersion);
    if (property == "TextDirection")
        return g_variant_new_string("ltr");
    if (property == "Status")
        return g_variant_new_string("normal");
    if (property == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// Answers GetLayout with the revision and the tree below the entry asked for. Any depth but 0,
// also a negative one, gives the root with all its entries, as the tree is only one level deep.
// Asking for an entry by its id gives that entry alone, and an id outside the menu is an error.
GVariant* StatusNotifierItem::layout(GVariant* parameters, GError** error)
{
    qint32 parent = 0;
    qint32 depth = 0;
    GVariant* requested = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &requested);
    // "@as" hands out a reference of its own, which this handle releases on each way out.
    const GVariantHandle ownedNames(requested);
    const QList<QString> names = namesOf(requested);
    if (parent != kRootId) {
        if (parent < 1 || parent > m_look.menu.size()) {
            setInvalid(error, "No such menu entry.");
            return nullptr;
        }
        return g_variant_new("(u@(ia{sv}av))", m_revision, entryLayout(parent - 1, names));
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 asks for the root alone; the entries have no children of their own.
    if (depth != 0) {
        for (int i = 0; i < m_look.menu.size(); ++i)
            g_variant_builder_add(&children, "v", entryLayout(i, names));
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    // Tells the tray that the root has children to show. It obeys the name filter like the
    // entries' properties do.
    if (wanted(names, "children-display"))
        g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(i@a{sv}@av))", m_revision, kRootId, g_variant_builder_end(&root),
                         g_variant_builder_end(&children));
}

// Takes an index, not an id, and it must be within the menu; the callers check it or loop over the
// menu. The last part is the list of children, always empty.
GVariant* StatusNotifierItem::entryLayout(int entry, const QList<QString>& names) const
{
    return g_variant_new("(i@a{sv}@av)", entry + 1, entryProperties(entry, names),
                         g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
}

// Builds the properties in both the layout and the ItemsPropertiesUpdated signal; show() passes
// just "enabled" to get that one. The index must be valid, as at() does not return a fallback.
GVariant* StatusNotifierItem::entryProperties(int entry, const QList<QString>& names) const
{
    const StatusIndicatorLook::Entry& shown = m_look.menu.at(entry);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (wanted(names, "label"))
        g_variant_builder_add(&properties, "{sv}", "label", utf8(shown.label));
    if (wanted(names, "enabled"))
        g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(shown.enabled));
    return g_variant_builder_end(&properties);
}

// Looks up several entries in one call. With three menu lines, the ids 0, 2 and 9 give one
// element, for id 2, read from index 1; the root and the unknown id are skipped without an error.
GVariant* StatusNotifierItem::groupProperties(GVariant* parameters, GError** error)
{
    GVariant* ids = nullptr;
    GVariant* requested = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &requested);
    const GVariantHandle ownedIds(ids);
    const GVariantHandle ownedNames(requested);
    // Checked before the names are copied and the answer is built, so an oversized request costs
    // little. Exactly 64 ids are still accepted.
    if (g_variant_n_children(ids) > kMaxIdsPerCall) {
        setInvalid(error, "Too many menu entries asked for at once.");
        return nullptr;
    }
    const QList<QString> names = namesOf(requested);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    // Points into the variant's own memory, so ownedIds must live until the loop is done.
    const auto* values = static_cast<const qint32*>(g_variant_get_fixed_array(ids, &count, sizeof(qint32)));
    // Ids that name no entry are left out, as the menu may have changed since the tray asked.
    for (gsize i = 0; i < count; ++i) {
        if (values[i] >= 1 && values[i] <= m_look.menu.size())
            g_variant_builder_add(&found, "(i@a{sv})", values[i], entryProperties(values[i] - 1, names));
    }
    return g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found));
}

// Asks for one property of one entry, so, unlike in the calls for several, an unknown id or name
// is an error here: there is nothing else to answer with. The reply is a tuple around a variant,
// as the introspection declares.
GVariant* StatusNotifierItem::entryProperty(GVariant* parameters, GError** error)
{
    qint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    if (id < 1 || id > m_look.menu.size()) {
        setInvalid(error, "No such menu entry.");
        return nullptr;
    }
    const StatusIndicatorLook::Entry& shown = m_look.menu.at(id - 1);
    const QByteArrayView property(name);
    if (property == "label")
        return g_variant_new("(v)", utf8(shown.label));
    if (property == "enabled")
        return g_variant_new("(v)", g_variant_new_boolean(shown.enabled));
    setInvalid(error, "No such property.");
    return nullptr;
}

// Shared by Event and EventGroup. The result says whether the id exists, not whether anything was
// done: the root, a disabled entry and events other than a click return true and have no effect.
bool StatusNotifierItem::takeEvent(qint32 id, const gchar* eventId)
{
    if (id == kRootId)
        return true;
    if (id < 1 || id > m_look.menu.size())
        return false;
    // Hovering, opening and closing change nothing.
    if (QByteArrayView(eventId) != "clicked" || !m_look.menu.at(id - 1).enabled)
        return true;
    const int entry = id - 1;
    // Copied, because show() may replace the menu before the queued call runs. If id 2 is clicked
    // and the menu shrinks to one line meanwhile, index 1 is no longer below the size of 1 and the
    // click is dropped; if another entry has taken its place, the comparison drops it.
    const StatusIndicatorLook::Entry clicked = m_look.menu.at(entry);
    QMetaObject::invokeMethod(this, [this, entry, clicked] {
        // Only the entry the user saw, and only while it is still enabled.
        if (m_entryHandler && entry < m_look.menu.size() && m_look.menu.at(entry) == clicked)
            m_entryHandler(entry);
    }, Qt::QueuedConnection);
    return true;
}

// The event's data and timestamp are skipped, which the two null pointers ask for.
GVariant* StatusNotifierItem::event(GVariant* parameters, GError** error)
{
    qint32 id = 0;
    const gchar* eventId = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &eventId, nullptr, nullptr);
    if (!takeEvent(id, eventId)) {
        setInvalid(error, "No such menu entry.");
        return nullptr;
    }
    // An empty tuple, not null: onMenuCall() takes null for a failure and would then expect an
    // error.
    return g_variant_new("()");
}

// Takes each event on its own, so a bad id does not stop the others. With three menu lines, clicks
// on ids 1 and 9 run entry 0 and return 9 in the list of errors; a click on 9 alone fails the
// whole call.
GVariant* StatusNotifierItem::eventGroup(GVariant* parameters, GError** error)
{
    GVariant* events = nullptr;
    g_variant_get(parameters, "(@a(isvu))", &events);
    const GVariantHandle owned(events);
    const gsize count = g_variant_n_children(events);
    if (count > kMaxIdsPerCall) {
        setInvalid(error, "Too many menu events at once.");
        return nullptr;
    }
    GVariantBuilder unknown;
    g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
    gsize failed = 0;
    for (gsize i = 0; i < count; ++i) {
        qint32 id = 0;
        const gchar* eventId = nullptr;
        g_variant_get_child(events, i, "(i&svu)", &id, &eventId, nullptr, nullptr);
        if (!takeEvent(id, eventId)) {
            g_variant_builder_add(&unknown, "i", id);
            ++failed;
        }
    }
    // An error only when no event had a known id. The check for a count above 0 lets an empty
    // group succeed with an empty list, since 0 failures would equal a count of 0.
    if (count > 0 && failed == count) {
        g_variant_builder_clear(&unknown);
        setInvalid(error, "No such menu entry.");
        return nullptr;
    }
    return g_variant_new("(@ai)", g_variant_builder_end(&unknown));
}

// The root counts as a valid id here, since a tray asks about it before opening the menu as a
// whole.
GVariant* StatusNotifierItem::aboutToShow(GVariant* parameters, GError** error)
{
    qint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (id < kRootId || id > m_look.menu.size()) {
        setInvalid(error, "No such menu entry.");
        return nullptr;
    }
    // The layout is always current: the signals told of every change.
    return g_variant_new("(b)", FALSE);
}

// The form for several ids. Unknown ones come back in the second list, and the call succeeds even
// if all are unknown, unlike eventGroup(). The first list, of menus that need an update, stays
// empty for the same reason as in aboutToShow().
GVariant* StatusNotifierItem::aboutToShowGroup(GVariant* parameters, GError** error)
{
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    const GVariantHandle owned(ids);
    if (g_variant_n_children(ids) > kMaxIdsPerCall) {
        setInvalid(error, "Too many menu entries asked for at once.");
        return nullptr;
    }
    GVariantBuilder unknown;
    g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
    gsize count = 0;
    const auto* values = static_cast<const qint32*>(g_variant_get_fixed_array(ids, &count, sizeof(qint32)));
    for (gsize i = 0; i < count; ++i) {
        if (values[i] < kRootId || values[i] > m_look.menu.size())
            g_variant_builder_add(&unknown, "i", values[i]);
    }
    return g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                         g_variant_builder_end(&unknown));
}

// The null destination sends the signal to whoever listens. Floating parameters are taken over;
// null stands for a signal without arguments. A failure is ignored, as there is no caller waiting
// for an answer.
void StatusNotifierItem::emitItemSignal(const char* name, GVariant* parameters)
{
    g_dbus_connection_emit_signal(m_connection.get(), nullptr, kItemPath, kItemInterface, name, parameters, nullptr);
}

// The same for the menu object, which has its own path and interface.
void StatusNotifierItem::emitMenuSignal(const char* name, GVariant* parameters)
{
    g_dbus_connection_emit_signal(m_connection.get(), nullptr, kMenuPath, kMenuInterface, name, parameters, nullptr);
}

// The calls and reads below run on the main thread, where the objects were registered.
void StatusNotifierItem::onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                    GVariant*, GDBusMethodInvocation* invocation, gpointer self)
{
    // The arguments were checked against the introspection by GDBus; the
    // positions they carry mean nothing to a window that places itself.
    if (QByteArrayView(method) == "Activate")
        static_cast<StatusNotifierItem*>(self)->activate();
    // Each method is answered, also ContextMenu, SecondaryActivate and Scroll, which do nothing
    // here; without a reply the tray would wait for its timeout. Null stands for an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Serves reads of both objects. GDBus needs an error set whenever null is returned, which is why
// the two property methods only return null and the error is set here once.
GVariant* StatusNotifierItem::onGet(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                    const gchar* property, GError** error, gpointer self)
{
    auto* item = static_cast<StatusNotifierItem*>(self);
    // The interface has to decide first, as both have a Status and an IconThemePath with different
    // values; IconThemePath is a string on the item and a list of strings on the menu.
    GVariant* value = QByteArrayView(interface) == kMenuInterface ? item->menuProperty(property)
                                                                  : item->itemProperty(property);
    if (!value)
        g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property.");
    return value;
}

// Hands the call to the method that builds its reply. Each of them returns either a reply or null
// with error set, never both.
void StatusNotifierItem::onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
{
    auto* item = static_cast<StatusNotifierItem*>(self);
    const QByteArrayView name(method);
    GError* error = nullptr;
    GVariant* reply = nullptr;
    if (name == "GetLayout")
        reply = item->layout(parameters, &error);
    else if (name == "GetGroupProperties")
        reply = item->groupProperties(parameters, &error);
    else if (name == "GetProperty")
        reply = item->entryProperty(parameters, &error);
    else if (name == "Event")
        reply = item->event(parameters, &error);
    else if (name == "EventGroup")
        reply = item->eventGroup(parameters, &error);
    else if (name == "AboutToShow")
        reply = item->aboutToShow(parameters, &error);
    else if (name == "AboutToShowGroup")
        reply = item->aboutToShowGroup(parameters, &error);
    else
        g_set_error_literal(&error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No such method.");
    // Exactly one of the two may run, as each uses up the invocation. The first takes over the
    // floating reply, the second the error, so neither is freed here.
    if (reply)
        g_dbus_method_invocation_return_value(invocation, reply);
    else
        g_dbus_method_invocation_take_error(invocation, error);
}

// Runs when the watcher's name gains, loses or changes its owner, and brings the registration in
// line with it.
void StatusNotifierItem::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                            GVariant* parameters, gpointer self)
{
    // The introspection above does not cover signals from others, so their type is checked here
    // before g_variant_get() relies on it.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    auto* item = static_cast<StatusNotifierItem*>(self);
    // The arguments are the name, the old owner and the new one; the new one is an empty string
    // when the name has lost its owner.
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    // A watcher that left forgot us; a new one has to be told.
    ++item->m_generation;
    // Comes before the new registration, so even a direct change from one watcher to another shows
    // as unregistered until the new one has accepted the item.
    item->setRegistered(false);
    if (newOwner && *newOwner)
        item->registerWithWatcher();
}
