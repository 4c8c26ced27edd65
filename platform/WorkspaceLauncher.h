#pragma once

#include <QString>

#include <optional>

// Opens applications and system views on behalf of a remote user.
//
// Main thread only; owned by whoever created it.
class WorkspaceLauncher {
public:
    virtual ~WorkspaceLauncher() = default;

    // Shows every open window at once (the system's window overview); false
    // when the system refused.
    virtual bool showAllWindows() = 0;
    // Where the user's default terminal application is, or nothing.
    virtual std::optional<QString> defaultTerminal() = 0;
    // Starts the application at the location; false when the system refused.
    virtual bool openApplication(const QString& location) = 0;
};
