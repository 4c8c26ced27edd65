/*
 * Turns start at login on and off by writing or removing one desktop entry in the autostart
 * folder. The file's presence is the whole state: no flag is kept in memory, so isEnabled() also
 * sees an entry that was added or deleted outside the program.
 */
#include "platform/linux/XdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr char kEntry[] = "[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tessal Host\n"
                          "Comment=Share this desktop with your approved devices\n"
                          "Exec=tessal-host --share --minimized\n"
                          "Icon=tessal-host\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n";

} // namespace

XdgAutostart::XdgAutostart(QString configFolder)
    : m_configFolder(configFolder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                                            : std::move(configFolder))
{
}

QString XdgAutostart::entryPath() const
{
    return m_configFolder + QStringLiteral("/autostart/") + QLatin1StringView(kEntryName);
}

bool XdgAutostart::isEnabled() const
{
    return QFile::exists(entryPath());
}

Result<void> XdgAutostart::setEnabled(bool enabled)
{
    if (!enabled) {
        // An entry that is already gone counts as success, so switching off twice is harmless.
        if (QFile::exists(entryPath()) && !QFile::remove(entryPath()))
            return TessalError{QStringLiteral("The login start entry could not be removed: ") + entryPath()};
        return {};
    }
    if (!QDir().mkpath(m_configFolder + QStringLiteral("/autostart")))
        return TessalError{QStringLiteral("The autostart folder could not be made in ") + m_configFolder};
    // Written whole or not at all: a half entry would start nothing.
    QSaveFile entry(entryPath());
    // The size leaves out the literal's closing zero byte, which write() does not send either.
    // Only commit() puts the file in place; returning before it discards the temporary file and
    // keeps any earlier entry.
    if (!entry.open(QIODevice::WriteOnly) || entry.write(kEntry) != qint64(sizeof kEntry - 1) || !entry.commit())
        return TessalError{QStringLiteral("The login start entry could not be written: ") + entryPath()};
    return {};
}
