/*
 * Rewords status texts that send the reader to a window's controls into ones for a terminal, by
 * looking up the complete text in a fixed table. A text without an entry comes back as it was.
 */
#include "terminal/TerminalWording.h"

#include "common/PlatformTexts.h"

#include <QHash>

namespace {

const QString kAskedAgain = QStringLiteral("The host asks again shortly.");

// A key matches only if it equals the status text character for character, curly apostrophes and
// middle dots included. When a status text is reworded where it is produced, its key here must
// change too, or the terminal shows the window's wording again. The table is built on the first
// call.
const QHash<QString, QString>& terminalTexts()
{
    static const QHash<QString, QString> texts{
        {QStringLiteral("Refresh to create a pairing code."), QStringLiteral("Type pair to create a pairing code.")},
        {QStringLiteral("Start sharing to create a pairing code."),
         QStringLiteral("Type start to share, then pair to create a pairing code.")},
        {QStringLiteral("Pairing code expired. Refresh to try again."),
         QStringLiteral("Pairing code expired. Type pair to try again.")},
        {QStringLiteral("View only · Allow control for this device in Tessal Host."),
         QStringLiteral("View only · Type allow-control with the device's fingerprint to let it control.")},
        {PlatformTexts::tailnetMissingThisComputer(),
         QStringLiteral("Tailscale did not report this computer. ") + kAskedAgain},
        {QStringLiteral("Tailscale did not respond. Open Tailscale and try Refresh."),
         QStringLiteral("Tailscale did not respond. Check that tailscaled runs. ") + kAskedAgain},
        {QStringLiteral("Could not read Tailscale status. Open Tailscale and try Refresh."),
         QStringLiteral("Could not read Tailscale status. Check that tailscaled runs. ") + kAskedAgain},
        {PlatformTexts::tailscaleGuiFailed(),
         QStringLiteral("Tailscale couldn’t provide device information. Open Tailscale and start Tessal Host "
                        "again.")},
    };
    return texts;
}

} // namespace

QString terminalWording(const QString& text)
{
    return terminalTexts().value(text, text);
}
