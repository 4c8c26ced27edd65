#pragma once

#include "common/Result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

// Runs the Tailscale command-line tool as `status --json` and returns what it
// printed. The output goes to a private file (never into memory while the tool
// runs) whose size is watched; a tool that overruns its time or size is killed.
// No child process and no output file outlive a call, whatever its outcome.
//
// readStatus blocks for up to the time limit: call it off the main thread.
// The object is a plain value; copies may run on any thread.
class TailscaleTool {
public:
    struct Settings {
        // Tried in order; the first executable file is run. Nothing else is searched.
        QStringList searchPaths = defaultSearchPaths();
        // Where the output file is created: the per-user runtime directory, else the temporary one.
        QString outputDirectory = defaultOutputDirectory();
        std::chrono::milliseconds timeLimit{8000};
        std::chrono::milliseconds pollInterval{50};
    };

    explicit TailscaleTool(Settings settings) : m_settings(std::move(settings)) {}

    // environment is the tool's whole environment ("NAME=value" entries);
    // TAILSCALE_BE_CLI is set to "1" in it. isCancelled is asked between polls.
    Result<QByteArray> readStatus(const QStringList& environment, const std::function<bool()>& isCancelled) const;

    static QStringList defaultSearchPaths();
    static QString defaultOutputDirectory();

private:
    Settings m_settings;
};
