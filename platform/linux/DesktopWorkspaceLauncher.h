#pragma once

#include "platform/WorkspaceLauncher.h"

class XTestConnection;

// The desktop's nearest equivalents: the window overview is what the Super
// key opens (GNOME's Activities shows every window), and the default
// terminal is Debian's x-terminal-emulator alternative, started as a
// detached process.
//
// Main thread only. Uses the connection without owning it; it must outlive this object.
class DesktopWorkspaceLauncher final : public WorkspaceLauncher {
public:
    explicit DesktopWorkspaceLauncher(XTestConnection& connection,
                                      QString terminalAlternative = QStringLiteral("/usr/bin/x-terminal-emulator"));

    bool showAllWindows() override;
    // The program the alternative points to, with every link resolved, so
    // that its name is the terminal's own.
    std::optional<QString> defaultTerminal() override;
    bool openApplication(const QString& location) override;

private:
    XTestConnection& m_connection;
    QString m_terminalAlternative;
};
