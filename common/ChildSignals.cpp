#include "common/ChildSignals.h"

#include <csignal>

namespace {

// The signals the host sets to be ignored.
constexpr int kIgnoredByHost[] = {SIGPIPE};

} // namespace

ChildSignals::ChildSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : kIgnoredByHost)
        sigaddset(&defaults, signal);
    posix_spawnattr_init(&m_attributes);
    posix_spawnattr_setsigmask(&m_attributes, &none);
    posix_spawnattr_setsigdefault(&m_attributes, &defaults);
    posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSignals::~ChildSignals()
{
    posix_spawnattr_destroy(&m_attributes);
}

void ChildSignals::resetInChild() noexcept
{
    for (const int signal : kIgnoredByHost)
        std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
