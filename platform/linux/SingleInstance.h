#pragma once

#include "common/Result.h"
#include "platform/linux/UniqueFd.h"

#include <QString>

// One Tessal Host per user: an exclusive lock (flock) on `tessal-host.lock`
// in the user's runtime folder, held for the life of this object, which
// main() keeps for the process's life. The kernel drops the lock when the
// process ends, however it ends, so a crashed host leaves nothing to clean
// up. The descriptor is close-on-exec: a program the host starts (a terminal
// opened for a remote user) does not keep the lock after the host is gone.
//
// Main thread only.
class SingleInstance final {
public:
    static constexpr char kLockName[] = "tessal-host.lock";

    enum class Claim {
        // This process holds the lock now.
        claimed,
        // Another process holds it: another host is running.
        heldElsewhere,
    };

    // An empty folder means the runtime folder: $XDG_RUNTIME_DIR, or Qt's
    // private one in the temporary folder without it.
    explicit SingleInstance(QString runtimeFolder = {});

    // Takes the lock, or tells who has it; an error when the lock file
    // cannot be opened or locked at all. Claiming twice is the same as once.
    Result<Claim> claim();

    QString lockPath() const;

private:
    QString m_folder;
    UniqueFd m_lock;
};
