#pragma once

#include "platform/WorkspaceLauncher.h"

#include <functional>

// The desktop's nearest equivalents: the window overview is what the Super
// key opens (GNOME's Activities shows every window), tapped by the backend's
// own input, and the default
// terminal is Debian's x-terminal-emulator alternative, started as a
// detached process.
//
// Main thread only.
class DesktopWorkspaceLauncher final : public WorkspaceLauncher {
public:
    // tapSuperKey presses and releases the Super key; false when it cannot.
    explicit DesktopWorkspaceLauncher(std::function<bool()> tapSuperKey,
                                      QString terminalAlternative = QStringLiteral("/usr/bin/x-terminal-emulator"));

    bool showAllWindows() override;
    // The program the alternative points to, with every link resolved, so
    // that its name is the terminal's own.
    std::optional<QString> defaultTerminal() override;
    bool openApplication(const QString& location) override;

private:
    std::function<bool()> m_tapSuperKey;
    QString m_terminalAlternative;
};
