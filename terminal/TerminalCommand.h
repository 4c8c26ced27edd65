#pragma once

#include "common/Result.h"

#include <QList>
#include <QString>
#include <QStringView>

// One line typed into the terminal front end, and the table of every command
// with what `help` says about it.
struct TerminalCommand {
    enum class Action {
        help,
        start,
        stop,
        pair,
        done,
        approveWithControl,
        approveViewOnly,
        reject,
        end,
        pause,
        resume,
        devices,
        viewOnly,
        allowControl,
        revoke,
        autostartOn,
        autostartOff,
        quit,
    };

    struct Help {
        QString usage;
        QString meaning;
    };

    Action action = Action::help;
    // The device a device command names, as typed: a fingerprint or its beginning.
    QString device;

    // Words are separated by white space; command words match in any case.
    // A line that names no command, or a command with the wrong arguments,
    // gives the one-line error to show.
    static Result<TerminalCommand> parse(QStringView line);
    static QList<Help> help();

    bool operator==(const TerminalCommand&) const = default;
};
