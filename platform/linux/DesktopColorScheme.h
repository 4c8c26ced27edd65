#pragma once

#include "platform/ColorSchemePreference.h"
#include "platform/linux/GLibHandles.h"

#include <QtGlobal>

#include <chrono>

// The freedesktop appearance setting `org.freedesktop.appearance
// color-scheme` as the desktop portal's Settings tell it (GNOME, KDE Plasma
// and others), followed as it changes; where the portal does not answer it,
// GNOME's own `color-scheme` setting.
//
// Main thread only: the portal's signal and GSettings' change arrive on the
// main thread's GLib context, which Qt's event loop runs.
class DesktopColorScheme : public ColorSchemePreference {
public:
    // The first reading waits this long at most: the window is drawn after it.
    static constexpr std::chrono::milliseconds kReadTimeout{1000};

    DesktopColorScheme();
    ~DesktopColorScheme() override;
    DesktopColorScheme(const DesktopColorScheme&) = delete;
    DesktopColorScheme& operator=(const DesktopColorScheme&) = delete;

    Scheme scheme() const override { return m_scheme; }
    void setChangeHandler(ChangeHandler handler) override { m_changed = std::move(handler); }

    // The portal's value (0 no preference, 1 dark, 2 light; anything else is none).
    static Scheme fromPortalValue(quint32 value);
    // GNOME's value: "prefer-dark", "prefer-light", "default".
    static Scheme fromGnomeValue(const char* value);

private:
    bool followPortal();
    void followGnome();
    void update(Scheme scheme);
    static void portalSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                     GVariant* parameters, gpointer self);
    static void gnomeSettingChanged(GSettings* settings, const gchar* key, gpointer self);

    Scheme m_scheme = Scheme::noPreference;
    ChangeHandler m_changed;
    GDBusConnectionHandle m_bus;
    guint m_subscription = 0;
    UniqueHandle<GSettings, g_object_unref> m_gnome;
};
