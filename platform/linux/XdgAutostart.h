#pragma once

#include "platform/StartAtLogin.h"

#include <QString>

// Start at login through the freedesktop autostart folder, which GNOME, KDE,
// Xfce and the other desktops read at login: one entry,
// `autostart/tessal-host.desktop` in the user's configuration folder, that
// starts the host sharing with its window minimised. An entry the desktop
// skips (Hidden=true, X-GNOME-Autostart-enabled=false) is off.
//
// Main thread only.
class XdgAutostart final : public StartAtLogin {
public:
    static constexpr char kEntryName[] = "tessal-host.desktop";

    // An empty folder means $XDG_CONFIG_HOME, or ~/.config without it.
    explicit XdgAutostart(QString configFolder = {});

    bool isEnabled() const override;
    Result<void> setEnabled(bool enabled) override;
    // The user service, when it is enabled in the user's systemd folder.
    QString otherStart() const override;

    QString entryPath() const;

private:
    QString m_configFolder;
};
