/*
 * Recognises typed commands by walking one table, which also supplies the usage errors and the
 * help rows, so a new entry reaches all three. parse splits the line into words, takes the first
 * entry whose words open the line, and then checks how many words are left over.
 */
#include "terminal/TerminalCommand.h"

#include <QRegularExpression>

#include <array>

namespace {

using Action = TerminalCommand::Action;

// words may hold several command words parted by single spaces. takesDevice calls for exactly one
// further word after them.
struct Entry {
    QStringView words;
    Action action;
    bool takesDevice;
    QStringView meaning;
};

const QString kDeviceArgument = QStringLiteral("DEVICE");

// In the order `help` lists them.
constexpr std::array kCommands{
    Entry{u"help", Action::help, false, u"list these commands"},
    Entry{u"start", Action::start, false, u"start sharing"},
    Entry{u"stop", Action::stop, false, u"stop sharing"},
    Entry{u"pair", Action::pair, false, u"show a pairing code for a new device (again: a fresh code)"},
    Entry{u"done", Action::done, false, u"leave the pairing code; a pairing in progress is cancelled"},
    Entry{u"approve control", Action::approveWithControl, false, u"Approve & allow control"},
    Entry{u"approve view", Action::approveViewOnly, false, u"Approve view only"},
    Entry{u"reject", Action::reject, false, u"Reject"},
    Entry{u"end", Action::end, false, u"End session"},
    Entry{u"pause", Action::pause, false, u"Stop control"},
    Entry{u"resume", Action::resume, false, u"Resume control"},
    Entry{u"devices", Action::devices, false, u"list the approved devices"},
    Entry{u"view-only", Action::viewOnly, true, u"let the device only view"},
    Entry{u"allow-control", Action::allowControl, true, u"let the device view and control"},
    Entry{u"revoke", Action::revoke, true, u"revoke the device's approval"},
    Entry{u"autostart on", Action::autostartOn, false, u"start the host, sharing, when you log in"},
    Entry{u"autostart off", Action::autostartOff, false, u"no longer start the host at login"},
    Entry{u"quit", Action::quit, false, u"stop sharing and quit"},
};

// Characters of an unknown line repeated in its error, which must stay one line.
constexpr qsizetype kEchoedCharacters = 40;

// Replaces unprintable characters, such as the escape that starts a terminal control sequence,
// with '?'. A trimmed line of 45 characters gives its first 40 and an ellipsis.
QString echoed(QStringView line)
{
    QString text = line.trimmed().left(kEchoedCharacters).toString();
    for (QChar& character : text) {
        if (!character.isPrint())
            character = u'?';
    }
    return line.trimmed().size() > kEchoedCharacters ? text + u'\u2026' : text;
}

QString usage(const Entry& entry)
{
    const QString words = entry.words.toString();
    return entry.takesDevice ? words + u' ' + kDeviceArgument : words;
}

} // namespace

Result<TerminalCommand> TerminalCommand::parse(QStringView line)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QStringList typed = line.toString().split(space, Qt::SkipEmptyParts);
    // The first match wins, so an entry whose words begin another entry's words would hide it if
    // it came earlier in the table.
    for (const Entry& entry : kCommands) {
        const QStringList words = entry.words.toString().split(u' ');
        // "approve" alone is too short for both approve entries and ends as an unknown command.
        if (typed.size() < words.size())
            continue;
        bool matches = true;
        for (qsizetype i = 0; i < words.size() && matches; ++i)
            matches = typed[i].compare(words[i], Qt::CaseInsensitive) == 0;
        if (!matches)
            continue;
        const qsizetype arguments = typed.size() - words.size();
        // "revoke" without a device gives "Usage: revoke DEVICE", and "stop now" gives "Usage:
        // stop". The error is returned without trying later entries.
        if (arguments != (entry.takesDevice ? 1 : 0))
            return TessalError{QStringLiteral("Usage: ") + usage(entry)};
        // With exactly one argument, the last word is the device.
        return TerminalCommand{entry.action, entry.takesDevice ? typed.last() : QString()};
    }
    return TessalError{QStringLiteral("Unknown command \"%1\". Type help to list the commands.")
                           .arg(echoed(line))};
}

QList<TerminalCommand::Help> TerminalCommand::help()
{
    QList<Help> rows;
    for (const Entry& entry : kCommands)
        rows.append({usage(entry), entry.meaning.toString()});
    return rows;
}
