/*
 * Keeps a second host out with a file lock that is taken without waiting. claim() opens the file,
 * tries the lock and, only on success, moves the descriptor into the object, whose life then
 * bounds the lock.
 */
#include "platform/linux/SingleInstance.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>

SingleInstance::SingleInstance(QString runtimeFolder)
    : m_folder(runtimeFolder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                                       : std::move(runtimeFolder))
{
}

QString SingleInstance::lockPath() const
{
    return m_folder + u'/' + QLatin1StringView(kLockName);
}

Result<SingleInstance::Claim> SingleInstance::claim()
{
    // A second open would make a new file description, and its flock would conflict with our own
    // lock and report heldElsewhere.
    if (m_lock)
        return Claim::claimed;
    if (m_folder.isEmpty())
        return TessalError{QStringLiteral("There is no runtime folder for the lock that keeps a second host out.")};
    const QByteArray path = QFile::encodeName(lockPath());
    // O_NOFOLLOW makes the open fail when the path is a symbolic link.
    UniqueFd lock(::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return TessalError{QStringLiteral("The lock file %1 could not be opened: %2")
                               .arg(lockPath(), QString::fromLocal8Bit(std::strerror(errno)))};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Claim::heldElsewhere;
        return TessalError{QStringLiteral("The lock file %1 could not be locked: %2")
                               .arg(lockPath(), QString::fromLocal8Bit(std::strerror(errno)))};
    }
    // On the returns above, the local descriptor closes by itself and leaves m_lock empty, so
    // claim() can be tried again.
    m_lock = std::move(lock);
    return Claim::claimed;
}
