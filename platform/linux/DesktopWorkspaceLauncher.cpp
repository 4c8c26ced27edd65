/*
 * Carries out the launcher's requests through a callback that taps the Super key, a look at the
 * file system and a detached process.
 */
#include "platform/linux/DesktopWorkspaceLauncher.h"

#include <QFileInfo>
#include <QProcess>

#include <utility>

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
    return QProcess::startDetached(location, {});
}
