#include "platform/linux/DesktopWorkspaceLauncher.h"

#include "platform/linux/XTestConnection.h"

#include <QFileInfo>
#include <QProcess>

#include <utility>

namespace {

constexpr xcb_keysym_t kSuperL = 0xffeb;

} // namespace

DesktopWorkspaceLauncher::DesktopWorkspaceLauncher(XTestConnection& connection, QString terminalAlternative)
    : m_connection(connection), m_terminalAlternative(std::move(terminalAlternative))
{
}

bool DesktopWorkspaceLauncher::showAllWindows()
{
    const std::optional<xcb_keycode_t> super = m_connection.keycodeFor(kSuperL);
    if (!m_connection.canPostEvents() || !super)
        return false;
    m_connection.fakeKey(*super, true);
    m_connection.fakeKey(*super, false);
    xcb_flush(m_connection.get());
    return true;
}

std::optional<QString> DesktopWorkspaceLauncher::defaultTerminal()
{
    const QFileInfo program(QFileInfo(m_terminalAlternative).canonicalFilePath());
    if (!program.exists() || !program.isFile() || !program.isExecutable())
        return std::nullopt;
    return program.filePath();
}

bool DesktopWorkspaceLauncher::openApplication(const QString& location)
{
    return QProcess::startDetached(location, {});
}
