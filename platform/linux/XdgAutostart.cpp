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

constexpr char kServiceName[] = "tessal-host.service";

// Whether the desktop starts an entry with this text: not when its main
// group says Hidden=true (the entry was deleted by the user) or GNOME's own
// switch X-GNOME-Autostart-enabled=false, as a desktop's settings leave it.
bool entryStarts(const QByteArray& text)
{
    bool mainGroup = false;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            mainGroup = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!mainGroup || equals < 0)
            continue;
        const QByteArray key = line.first(equals).trimmed();
        const QByteArray value = line.sliced(equals + 1).trimmed();
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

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
    QFile entry(entryPath());
    // One the desktop cannot read starts nothing either.
    return entry.open(QIODevice::ReadOnly) && entryStarts(entry.readAll());
}

QString XdgAutostart::otherStart() const
{
    // `systemctl --user enable` links the unit into the wants folder of the
    // target its [Install] names; `add-wants` into another target's.
    const QDir units(m_configFolder + QStringLiteral("/systemd/user"));
    for (const QString& wants : units.entryList({QStringLiteral("*.wants")}, QDir::Dirs)) {
        if (QFile::exists(units.filePath(wants + u'/' + QLatin1StringView(kServiceName))))
            return QStringLiteral("The user service tessal-host is enabled and starts the host when you log in; "
                                  "with this on as well, the second host to start stops at once. Keep one of "
                                  "them (systemctl --user disable tessal-host turns the service off).");
    }
    return {};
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
