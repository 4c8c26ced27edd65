#pragma once

#include "common/Result.h"
#include "platform/linux/SessionBus.h"
#include "platform/linux/StatusNotifierItem.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>

#include <memory>
#include <optional>

// One menu entry as the tray reads it from GetLayout.
struct MenuLine {
    qint32 id = 0;
    QString label;
    bool enabled = true;
};

// The desktop's side of a status icon, as a test plays it: an
// org.kde.StatusNotifierWatcher that records who registers (once the test
// has it take the watcher's name), and a tray that reads an item's
// properties and menu and sends it clicks, on a bus connection of its own to
// the session bus. Its calls wait on the main loop, so an item in the same
// process answers them. Main thread only.
class TestTray {
public:
    static constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
    static constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
    // Generous: the item may be a whole host starting under the sanitizers.
    static constexpr int kWait = 30'000;

    static QString stringOf(GVariant* value)
    {
        return g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                       || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                   ? QString::fromUtf8(g_variant_get_string(value, nullptr))
                   : QStringLiteral("(not a string)");
    }

    TestTray()
    {
        auto connection = SessionBus::openPrivateConnection();
        if (!connection.ok())
            return;
        m_connection = std::move(connection).value();
        m_node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&TestTray::onCall, &TestTray::onGet, nullptr, {}};
        m_registration = g_dbus_connection_register_object(m_connection.get(), StatusNotifierItem::kWatcherPath,
                                                           m_node->interfaces[0], &vtable, this, nullptr, nullptr);
        for (const char* interface : {kItemInterface, kMenuInterface})
            m_subscriptions.append(g_dbus_connection_signal_subscribe(m_connection.get(), nullptr, interface, nullptr,
                                                                      nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                      &TestTray::onSignal, this, nullptr));
    }

    ~TestTray()
    {
        if (!m_connection)
            return;
        for (const guint subscription : std::as_const(m_subscriptions))
            g_dbus_connection_signal_unsubscribe(m_connection.get(), subscription);
        g_dbus_connection_unregister_object(m_connection.get(), m_registration);
        g_dbus_node_info_unref(m_node);
        g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
    }

    bool ready() const { return m_registration != 0; }

    bool own() { return busCall("RequestName", g_variant_new("(su)", StatusNotifierItem::kWatcherName, 4u), "(u)") == 1; }
    bool release() { return busCall("ReleaseName", g_variant_new("(s)", StatusNotifierItem::kWatcherName), "(u)") == 1; }
    QString ownerOf(const QString& name)
    {
        const SessionBus::Reply reply = call(QStringLiteral("org.freedesktop.DBus"), "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetNameOwner", g_variant_new("(s)", name.toUtf8().constData()),
                                             G_VARIANT_TYPE("(s)"));
        if (!reply.ok())
            return QString();
        const gchar* owner = nullptr;
        g_variant_get(reply.value().get(), "(&s)", &owner);
        return QString::fromUtf8(owner);
    }

    // Waits on the main loop for the reply, so that the item can answer.
    SessionBus::Reply call(const QString& name, const char* path, const char* interface, const char* method,
                           GVariant* parameters, const GVariantType* replyType)
    {
        auto reply = std::make_shared<std::optional<SessionBus::Reply>>();
        SessionBus::callAsync(m_connection.get(), name.toUtf8().constData(), path, interface, method, parameters,
                              replyType, nullptr, [reply](SessionBus::Reply answer) { *reply = std::move(answer); });
        if (!QTest::qWaitFor([&] { return reply->has_value(); }, kWait))
            return TessalError{QStringLiteral("no reply")};
        return std::move(**reply);
    }

    // An item property's value; a null handle when it cannot be read.
    GVariantHandle property(const QString& item, const char* name)
    {
        SessionBus::Reply reply = call(item, StatusNotifierItem::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", kItemInterface, name), G_VARIANT_TYPE("(v)"));
        if (!reply.ok())
            return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply.value().get(), "(v)", &value);
        return GVariantHandle(value);
    }

    QString text(const QString& item, const char* name)
    {
        const GVariantHandle value = property(item, name);
        return value ? stringOf(value.get()) : QStringLiteral("(unreadable)");
    }

    // The tooltip's title and text.
    QString toolTip(const QString& item)
    {
        const GVariantHandle value = property(item, "ToolTip");
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(sa(iiay)ss)")))
            return QStringLiteral("(unreadable)");
        const gchar* title = nullptr;
        const gchar* body = nullptr;
        g_variant_get(value.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &body);
        return QString::fromUtf8(title) + u'|' + QString::fromUtf8(body);
    }

    QList<MenuLine> menu(const QString& item)
    {
        QList<MenuLine> lines;
        const SessionBus::Reply reply
            = call(item, StatusNotifierItem::kMenuPath, kMenuInterface, "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"));
        if (!reply.ok())
            return lines;
        GVariant* children = nullptr;
        g_variant_get(reply.value().get(), "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
        const GVariantHandle owned(children);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* child = nullptr;
            g_variant_get_child(children, i, "v", &child);
            const GVariantHandle ownedChild(child);
            MenuLine line;
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &line.id, &properties, nullptr);
            const GVariantHandle ownedProperties(properties);
            const gchar* label = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &label))
                line.label = QString::fromUtf8(label);
            gboolean enabled = TRUE;
            g_variant_lookup(properties, "enabled", "b", &enabled);
            line.enabled = enabled;
            lines.append(line);
        }
        return lines;
    }

    // Whether the entry with `label` is enabled; false also when there is none.
    bool enabled(const QString& item, const QString& label)
    {
        for (const MenuLine& line : menu(item)) {
            if (line.label == label)
                return line.enabled;
        }
        return false;
    }

    SessionBus::Reply event(const QString& item, qint32 id, const char* eventId)
    {
        return call(item, StatusNotifierItem::kMenuPath, kMenuInterface, "Event",
                    g_variant_new("(isvu)", id, eventId, g_variant_new_int32(0), 0u), G_VARIANT_TYPE_UNIT);
    }

    // Clicks the entry with `label` as a tray does; fails the test when there is none.
    void click(const QString& item, const QString& label)
    {
        for (const MenuLine& line : menu(item)) {
            if (line.label == label) {
                QVERIFY(event(item, line.id, "clicked").ok());
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("No entry ") + label));
    }

    // The services that registered, and the bus names they registered from.
    QStringList registrations;
    QStringList registrationSenders;
    // Every signal of an item or a menu seen, as "Name" or "NewStatus Active".
    QStringList signalsSeen;

private:
    static constexpr char kWatcherXml[]
        = "<node>"
          "  <interface name='org.kde.StatusNotifierWatcher'>"
          "    <method name='RegisterStatusNotifierItem'><arg name='service' type='s'/></method>"
          "    <method name='RegisterStatusNotifierHost'><arg name='service' type='s'/></method>"
          "    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
          "    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "    <property name='ProtocolVersion' type='i' access='read'/>"
          "  </interface>"
          "</node>";

    quint32 busCall(const char* method, GVariant* parameters, const char* replyType)
    {
        const SessionBus::Reply reply = SessionBus::call(m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", method, parameters,
                                                         G_VARIANT_TYPE(replyType));
        quint32 answer = 0;
        if (reply.ok())
            g_variant_get(reply.value().get(), "(u)", &answer);
        return answer;
    }

    static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* tray = static_cast<TestTray*>(self);
        if (QByteArrayView(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            tray->registrations.append(QString::fromUtf8(service));
            tray->registrationSenders.append(QString::fromUtf8(sender));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                           gpointer self)
    {
        const QByteArrayView name(property);
        if (name == "RegisteredStatusNotifierItems") {
            QList<QByteArray> items;
            for (const QString& service : std::as_const(static_cast<TestTray*>(self)->registrations))
                items.append(service.toUtf8());
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
            for (const QByteArray& service : std::as_const(items))
                g_variant_builder_add(&builder, "s", service.constData());
            return g_variant_builder_end(&builder);
        }
        if (name == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        return g_variant_new_int32(0);
    }

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                         GVariant* parameters, gpointer self)
    {
        QString seen = QString::fromUtf8(name);
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
            const GVariantHandle argument(g_variant_get_child_value(parameters, 0));
            seen += u' ' + stringOf(argument.get());
        }
        static_cast<TestTray*>(self)->signalsSeen.append(seen);
    }

    GDBusConnectionHandle m_connection;
    GDBusNodeInfo* m_node = nullptr;
    guint m_registration = 0;
    QList<guint> m_subscriptions;
};

