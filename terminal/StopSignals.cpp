/*
 * Turns two termination signals into Qt signals by reading them from a signalfd that a socket
 * notifier watches. block must have run first, since an unblocked signal would take its normal
 * action instead of waiting to be read.
 */
#include "terminal/StopSignals.h"

#include <csignal>

#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t stopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    return stops;
}

} // namespace

void StopSignals::block()
{
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

StopSignals::StopSignals(QObject* parent)
    : QObject(parent)
{
    const sigset_t stops = stopSignals();
    m_descriptor = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_descriptor < 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_descriptor, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::readSignal);
}

StopSignals::~StopSignals()
{
    // The notifier goes before the descriptor is closed, so it does not watch a number that is no
    // longer ours.
    m_notifier.reset();
    if (m_descriptor >= 0)
        close(m_descriptor);
}

void StopSignals::readSignal()
{
    signalfd_siginfo info{};
    // Several signals may be waiting. The descriptor is non-blocking, so the read fails once they
    // are drained and the loop ends.
    while (::read(m_descriptor, &info, sizeof info) == sizeof info)
        Q_EMIT stopRequested(info.ssi_signo == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
}
