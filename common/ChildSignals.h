#pragma once

#include <spawn.h>

// What a process the host starts must not inherit of the host's own signal
// handling: the host blocks SIGTERM and SIGINT (to read them on its main
// loop) and ignores SIGPIPE (its X connection), and both the mask and an
// ignored signal survive fork and exec. A terminal opened for a remote user
// would then ignore Ctrl-C, and its pipelines would not end on a closed
// pipe. Every child starts with an empty signal mask and SIGPIPE at its
// default instead.
//
// After fork: ChildSignals::resetInChild() in the child before it executes
// its program. For posix_spawn: the attributes of a ChildSignals object,
// which lives until the spawn returned. Any thread.
class ChildSignals {
public:
    ChildSignals();
    ~ChildSignals();
    ChildSignals(const ChildSignals&) = delete;
    ChildSignals& operator=(const ChildSignals&) = delete;

    const posix_spawnattr_t* spawnAttributes() const { return &m_attributes; }

    // The same in a forked child: only async-signal-safe calls.
    static void resetInChild() noexcept;

private:
    posix_spawnattr_t m_attributes;
};
