/*
 * Keeps the desktop's light or dark preference in m_scheme. The constructor reads it once,
 * blocking, from the portal's Settings over D-Bus, and turns to GNOME's GSettings key only when
 * the portal gives no usable answer, so at most one source is subscribed to. The callbacks of both
 * sources translate their value and pass it to update(), which stores it and tells the change
 * handler.
 */
#include "platform/linux/DesktopColorScheme.h"

#include "platform/linux/portal/PortalBus.h"

#include <cstring>
#include <optional>

namespace {

constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
constexpr char kGnomeSchema[] = "org.gnome.desktop.interface";

// Settings.Read answers a variant in a variant (portal 1.16 and earlier
// wrap it twice); the value is the innermost one.
GVariant* innermost(GVariant* value)
{
    // Takes a reference of its own, so that the loop can drop each layer alike and the caller has
    // one reference to release, whether or not anything was wrapped.
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    return inner;
}

std::optional<quint32> portalValue(GVariant* value)
{
    const GVariantHandle inner(innermost(value));
    // g_variant_get_uint32 may only be called on a value of exactly this type, and the value comes
    // from another process.
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32))
        return std::nullopt;
    return g_variant_get_uint32(inner.get());
}

} // namespace

DesktopColorScheme::DesktopColorScheme()
{
    if (!followPortal())
        followGnome();
}

// Both callbacks hold a bare pointer to this object, so they are detached here, while m_bus and
// m_gnome still exist; the members are destroyed after this body.
DesktopColorScheme::~DesktopColorScheme()
{
    if (m_subscription)
        g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
    if (m_gnome)
        g_signal_handlers_disconnect_by_data(m_gnome.get(), this);
}

ColorSchemePreference::Scheme DesktopColorScheme::fromPortalValue(quint32 value)
{
    switch (value) {
    case 1:
        return Scheme::dark;
    case 2:
        return Scheme::light;
    default:
        return Scheme::noPreference;
    }
}

ColorSchemePreference::Scheme DesktopColorScheme::fromGnomeValue(const char* value)
{
    if (!value)
        return Scheme::noPreference;
    if (std::strcmp(value, "prefer-dark") == 0)
        return Scheme::dark;
    if (std::strcmp(value, "prefer-light") == 0)
        return Scheme::light;
    return Scheme::noPreference;
}

bool DesktopColorScheme::followPortal()
{
    auto bus = SessionBus::openPrivateConnection();
    if (!bus.ok())
        return false;
    m_bus = std::move(bus.value());
    // Started on demand where it is not running yet, as every portal client does.
    GError* error = nullptr;
    // The call takes over the floating variant from g_variant_new, so the arguments need no
    // release. It blocks for kReadTimeout at most; a timeout leaves reply null, which leads to the
    // GNOME setting.
    const GVariantHandle reply(g_dbus_connection_call_sync(
        m_bus.get(), PortalBus::kDesktopName, PortalBus::kDesktopPath, kSettingsInterface, "Read",
        g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        int(kReadTimeout.count()), nullptr, &error));
    const GErrorHandle owned(error);
    if (!reply)
        return false;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    const GVariantHandle ownedValue(value);
    const std::optional<quint32> scheme = portalValue(value);
    if (!scheme)
        return false;
    // Set directly rather than through update(): this runs within the constructor, before a change
    // handler can have been set.
    m_scheme = fromPortalValue(*scheme);
    m_subscription = g_dbus_connection_signal_subscribe(m_bus.get(), PortalBus::kDesktopName, kSettingsInterface,
                                                        "SettingChanged", PortalBus::kDesktopPath, kAppearance,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &portalSettingChanged, this,
                                                        nullptr);
    return true;
}

void DesktopColorScheme::followGnome()
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return;
    // TRUE searches the parent sources too. The lookup answers null for a schema that is not
    // installed, whereas g_settings_new would abort the program, so it has to come first.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
    if (!schema)
        return;
    // Older GNOME has the schema without the key; asking for it would abort.
    const bool hasKey = g_settings_schema_has_key(schema, kColorScheme);
    g_settings_schema_unref(schema);
    if (!hasKey)
        return;
    m_gnome.reset(g_settings_new(kGnomeSchema));
    gchar* value = g_settings_get_string(m_gnome.get(), kColorScheme);
    m_scheme = fromGnomeValue(value);
    g_free(value);
    g_signal_connect(m_gnome.get(), "changed::color-scheme", G_CALLBACK(&gnomeSettingChanged), this);
}

void DesktopColorScheme::update(Scheme scheme)
{
    // A repeated value is not reported. The new one is stored before the handler runs, so a
    // handler that asks scheme() already sees it.
    if (scheme == m_scheme)
        return;
    m_scheme = scheme;
    if (m_changed)
        m_changed(scheme);
}

void DesktopColorScheme::portalSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar*, GVariant* parameters, gpointer self)
{
    // (namespace, key, value); the match rule already picked the namespace.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the key from parameters, while "v" returns a new reference, which ownedValue
    // releases on every path out.
    g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
    const GVariantHandle ownedValue(value);
    if (std::strcmp(key, kColorScheme) != 0)
        return;
    // A value of another type is ignored and the last known scheme stays.
    if (const std::optional<quint32> scheme = portalValue(value))
        static_cast<DesktopColorScheme*>(self)->update(fromPortalValue(*scheme));
}

void DesktopColorScheme::gnomeSettingChanged(GSettings* settings, const gchar* key, gpointer self)
{
    gchar* value = g_settings_get_string(settings, key);
    static_cast<DesktopColorScheme*>(self)->update(fromGnomeValue(value));
    g_free(value);
}
