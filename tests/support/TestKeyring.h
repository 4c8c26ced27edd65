#pragma once

#include <QByteArray>
#include <QString>

#include <gio/gio.h>

#include <memory>

// Locks and unlocks the login collection of the private gnome-keyring that
// tests/integration/with-keyring starts, with no prompt: the lock through the
// Secret Service, the unlock with the keyring's password
// (TESSAL_TEST_KEYRING_PASSWORD) through gnome-keyring's own interface, as
// the login does. Main thread only.
class TestKeyring {
public:
    static constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";

    // An empty text on success, else what failed.
    static QString lock()
    {
        return call("org.freedesktop.Secret.Service", "Lock",
                    g_variant_new("(@ao)", g_variant_new_objv(loginCollection(), 1)));
    }

    static QString unlock()
    {
        const auto connection = bus();
        if (!connection)
            return QStringLiteral("no session bus");
        GError* error = nullptr;
        // A plain session: the password travels on this private bus alone.
        const std::unique_ptr<GVariant, decltype(&g_variant_unref)> opened(
            g_dbus_connection_call_sync(connection.get(), kName, kPath, "org.freedesktop.Secret.Service",
                                        "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                        G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error),
            &g_variant_unref);
        if (!opened)
            return failed(error);
        const char* session = nullptr;
        g_variant_get(opened.get(), "(v&o)", nullptr, &session);
        const QByteArray password = qgetenv("TESSAL_TEST_KEYRING_PASSWORD");
        GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.constData(),
                                                                   gsize(password.size()), 1),
                                         "text/plain");
        return call(connection.get(), "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                    "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLoginCollection, secret));
    }

private:
    static constexpr char kName[] = "org.freedesktop.secrets";
    static constexpr char kPath[] = "/org/freedesktop/secrets";
    static constexpr int kTimeoutMs = 10000;

    using Connection = std::unique_ptr<GDBusConnection, decltype(&g_object_unref)>;

    static const char* const* loginCollection()
    {
        static const char* const paths[] = {kLoginCollection};
        return paths;
    }

    static Connection bus() { return Connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), &g_object_unref); }

    static QString failed(GError* error)
    {
        const QString text = QString::fromUtf8(error->message);
        g_error_free(error);
        return text;
    }

    static QString call(const char* interface, const char* method, GVariant* parameters)
    {
        const auto connection = bus();
        if (!connection) {
            g_variant_unref(g_variant_ref_sink(parameters));
            return QStringLiteral("no session bus");
        }
        return call(connection.get(), interface, method, parameters);
    }

    static QString call(GDBusConnection* connection, const char* interface, const char* method, GVariant* parameters)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, kName, kPath, interface, method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
        if (!reply)
            return failed(error);
        g_variant_unref(reply);
        return {};
    }
};
