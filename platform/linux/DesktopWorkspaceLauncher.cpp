#include "platform/linux/DesktopWorkspaceLauncher.h"

#include "common/ChildSignals.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts the program on its own, as a desktop's launcher does: in a session
// of its own, a child of init rather than of the host (an intermediate
// child exits at once), and with the host's signal handling undone
// (QProcess::startDetached in Qt 6.4 cannot do that). True once the program
// runs.
bool startDetached(const QString& program)
{
    const QByteArray path = QFile::encodeName(program);
    char* const arguments[] = {const_cast<char*>(path.constData()), nullptr};
    // Closed by a successful exec; carries the error number of a failed one.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        // Between fork and exec: async-signal-safe calls only.
        ::close(report[0]);
        ::setsid();
        const pid_t program = ::fork();
        if (program > 0)
            ::_exit(0);
        if (program == 0) {
            ChildSignals::resetInChild();
            ::execve(arguments[0], arguments, environ);
        }
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    int error = 0;
    ssize_t got = 0;
    // Nothing but the end of the pipe once the program runs.
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return child > 0 && got == 0;
}

} // namespace

DesktopWorkspaceLauncher::DesktopWorkspaceLauncher(std::function<bool()> tapSuperKey, QString terminalAlternative)
    : m_tapSuperKey(std::move(tapSuperKey)), m_terminalAlternative(std::move(terminalAlternative))
{
}

bool DesktopWorkspaceLauncher::showAllWindows()
{
    return m_tapSuperKey();
}

std::optional<QString> DesktopWorkspaceLauncher::defaultTerminal()
{
    // The canonical path is empty for a missing file or dangling link, which then fails the checks
    // below.
    const QFileInfo program(QFileInfo(m_terminalAlternative).canonicalFilePath());
    if (!program.exists() || !program.isFile() || !program.isExecutable())
        return std::nullopt;
    return program.filePath();
}

bool DesktopWorkspaceLauncher::openApplication(const QString& location)
{
    return startDetached(location);
}
