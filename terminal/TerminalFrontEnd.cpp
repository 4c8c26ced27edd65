/*
 * Drives the host from typed lines and prints what happens to it. A line passes from the reader
 * through handleLine() and the parser to run(), which acts on the host directly or through a
 * helper; a returned text is the error to print, nullopt means the command was carried out. In the
 * other direction, signals of the secure session and the pairing display trigger print methods
 * that read the current state again. Both directions share the pairing display, and code,
 * countdown and status are printed just while it is open. finish() is the common way out for quit,
 * end of input and stop().
 */
#include "terminal/TerminalFrontEnd.h"

#include "common/PlatformTexts.h"
#include "host/ApprovedDeviceRow.h"
#include "host/HostSession.h"
#include "platform/StartAtLogin.h"
#include "session/PairingInvitation.h"
#include "session/SecureSession.h"
#include "terminal/LineReader.h"
#include "terminal/QrHalfBlocks.h"

namespace {

using Action = TerminalCommand::Action;

const QString kPairing = QStringLiteral("Pairing");
// Black on bright white, then back to the terminal's colours: the code is
// dark on light whatever the terminal's own colours are.
const QString kDarkOnLight = QStringLiteral("\x1b[30;107m");
const QString kPlainColours = QStringLiteral("\x1b[0m");
const QString kNotConnected = QStringLiteral("No device is connected.");
const QString kViewOnlyDevice = QStringLiteral("This device is approved for view only.");

// The approved device whose fingerprint begins with `typed` (any case, with
// or without separators); an error unless exactly one does.
Result<QString> findDevice(const QStringList& trusted, const QString& typed)
{
    // The comparison below is exact, so the typed text is first brought to upper case without
    // separators: "ab:cd-12" becomes "ABCD12". An empty prefix would match every fingerprint.
    QString prefix = typed.toUpper();
    prefix.remove(u':');
    prefix.remove(u'-');
    // All matches are collected instead of stopping at the first, so that an ambiguous beginning
    // is refused and no device is revoked or changed by a guess.
    QStringList matches;
    for (const QString& fingerprint : trusted) {
        if (fingerprint.startsWith(prefix))
            matches.append(fingerprint);
    }
    if (matches.isEmpty())
        return TessalError{QStringLiteral("No approved device matches \"%1\". Type devices to list them.").arg(typed)};
    if (matches.size() > 1)
        return TessalError{
            QStringLiteral("\"%1\" matches more than one approved device; type more of its fingerprint.").arg(typed)};
    return matches.first();
}

} // namespace

// The pairing display is built in the initialiser list, so connections its constructor makes come
// before those of the body. Qt calls directly connected slots in the order of connection, which
// the order noted below rests on.
TerminalFrontEnd::TerminalFrontEnd(HostSession* host, LineReader* input, StatusLines* lines,
                                   const QString& computerName, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_lines(lines)
    , m_pairing(host, computerName)
{
    if (input) {
        connect(input, &LineReader::lineRead, this, &TerminalFrontEnd::handleLine);
        connect(input, &LineReader::ended, this, &TerminalFrontEnd::finish);
    }
    m_takesCommands = input != nullptr;

    // After the display's own handler: its countdown and status are current.
    connect(host->secure(), &SecureSession::pairingInvitationChanged, this, &TerminalFrontEnd::printCode);
    connect(&m_pairing, &PairingDisplay::approvalPendingChanged, this, &TerminalFrontEnd::printApprovalPrompt);
    connect(&m_pairing, &PairingDisplay::countdownChanged, this, &TerminalFrontEnd::printCountdown);
    connect(&m_pairing, &PairingDisplay::statusTextChanged, this, &TerminalFrontEnd::printPairingStatus);
}

void TerminalFrontEnd::start()
{
    // Printed before sharing starts, so the fingerprint stands above the status lines that
    // starting brings.
    m_lines->printIdentity();
    if (m_takesCommands)
        m_lines->printBlock({QStringLiteral("Type help to list the commands.")});
    m_host->startSharing();
}

void TerminalFrontEnd::handleLine(const QString& line)
{
    // A line that still arrives after finish() is dropped; otherwise a late "start" would share
    // again.
    if (m_finished || line.trimmed().isEmpty())
        return;
    auto command = TerminalCommand::parse(line);
    // Parse errors and errors from running a command end up in the same optional, so both are
    // printed the same way.
    const std::optional<QString> error = command ? run(command.value()) : command.error().description();
    if (error)
        m_lines->printBlock({*error});
}

std::optional<QString> TerminalFrontEnd::run(const TerminalCommand& command)
{
    SecureSession* secure = m_host->secure();
    switch (command.action) {
    case Action::help:
        printHelp();
        return std::nullopt;
    case Action::start:
        // A start that is still under way counts as sharing although nothing listens yet. The same
        // pair of tests under stop lets the user call off such a start.
        if (secure->listening() || m_host->isStarting())
            return QStringLiteral("Already sharing.");
        m_host->startSharing();
        return std::nullopt;
    case Action::stop:
        if (!secure->listening() && !m_host->isStarting())
            return QStringLiteral("Not sharing.");
        m_host->stopSharing();
        return std::nullopt;
    case Action::pair:
        return pair();
    case Action::done:
        if (!m_pairing.isOpen())
            return QStringLiteral("No pairing code is on show.");
        m_pairing.close();
        return std::nullopt;
    case Action::approveWithControl:
    case Action::approveViewOnly:
    case Action::reject:
        return decide(command.action);
    case Action::end:
        // Either test is enough, so a device that has a connection but is not fully connected can
        // be sent away too.
        if (!secure->connected() && !secure->hasConnection())
            return kNotConnected;
        secure->endSession(PlatformTexts::sessionEndedHere(), true);
        return std::nullopt;
    case Action::pause:
    case Action::resume:
        return pauseOrResume(command.action == Action::pause);
    case Action::devices:
        printDevices();
        return std::nullopt;
    case Action::viewOnly:
    case Action::allowControl:
    case Action::revoke:
        return changeDevice(command);
    case Action::autostartOn:
    case Action::autostartOff: {
        const bool on = command.action == Action::autostartOn;
        // A failed change returns here, before the confirmation is printed.
        if (const Result<void> changed = m_host->startAtLogin().setEnabled(on); !changed.ok())
            return changed.error().description();
        m_lines->print(QStringLiteral("At login"), on ? QStringLiteral("The host starts and shares when you log in.")
                                                      : QStringLiteral("The host does not start at login."));
        if (const QString other = m_host->startAtLogin().otherStart(); on && !other.isEmpty())
            m_lines->print(QStringLiteral("At login"), other);
        return std::nullopt;
    }
    case Action::quit:
        finish();
        return std::nullopt;
    }
    // Each Action returns inside the switch. Without a default label, compilers can warn when a
    // new Action is not handled there.
    return std::nullopt;
}

std::optional<QString> TerminalFrontEnd::pair()
{
    // The first "pair" opens the display and a further one asks it for a new code. The heading is
    // printed before open(), because opening can bring out the code through printCode() at once.
    if (!m_pairing.isOpen()) {
        m_lines->printBlock({PairingDisplay::kHeading, PairingDisplay::kInstruction});
        m_pairing.open();
    } else {
        m_pairing.refresh();
    }
    // Once the listener is ready, a display that cannot refresh means a loopback address. Before
    // that the check is skipped and the status text printed below gives the reason.
    if (m_host->secure()->listenerReady() && !m_pairing.canRefresh())
        return QStringLiteral("No pairing code on a loopback address: another device cannot reach it. Share on "
                              "this computer's Tailscale address.");
    // A code prints itself; without one, say why.
    if (!m_host->secure()->pairingInvitation())
        printPairingStatus();
    return std::nullopt;
}

std::optional<QString> TerminalFrontEnd::decide(Action action)
{
    if (!m_pairing.approvalPending())
        return QStringLiteral("No device is waiting for approval.");
    if (action == Action::reject)
        m_pairing.reject();
    else
        m_pairing.approve(action == Action::approveWithControl ? DeviceAccess::viewAndControl : DeviceAccess::viewOnly);
    // The decision ends the pairing: the code is gone, and leaving the display
    // stops nothing the decision started.
    m_pairing.close();
    return std::nullopt;
}

std::optional<QString> TerminalFrontEnd::pauseOrResume(bool pause)
{
    const SecureSession* secure = m_host->secure();
    if (!secure->connected())
        return kNotConnected;
    // The connected() test has to stay above this line, which dereferences the peer's fingerprint.
    if (secure->accessForDevice(*secure->peerFingerprint()) != DeviceAccess::viewAndControl)
        return kViewOnlyDevice;
    // One comparison covers both commands: pausing while paused and resuming while not paused
    // leave nothing to do.
    if (pause == m_host->controlPaused())
        return pause ? QStringLiteral("Control is already paused.") : QStringLiteral("Control is not paused.");
    if (pause)
        m_host->pauseControl();
    else
        m_host->resumeControl();
    return std::nullopt;
}

std::optional<QString> TerminalFrontEnd::changeDevice(const TerminalCommand& command)
{
    // The result holds its own string, so the fingerprint stays valid while revoking changes the
    // list it was found in.
    const auto found = findDevice(m_host->secure()->trusted(), command.device);
    if (!found)
        return found.error().description();
    const QString& fingerprint = found.value();
    if (command.action == Action::revoke) {
        m_host->secure()->revokeDevice(fingerprint);
        m_lines->printBlock({QStringLiteral("Revoked ") + ApprovedDeviceRow::titleFor(fingerprint) + u'.'});
        return std::nullopt;
    }
    const DeviceAccess access = command.action == Action::allowControl ? DeviceAccess::viewAndControl
                                                                       : DeviceAccess::viewOnly;
    // A failed save stops sharing and says why in the secure session's status line.
    if (m_host->changeDeviceAccess(fingerprint, access))
        printDevices();
    return std::nullopt;
}

void TerminalFrontEnd::printHelp()
{
    const QList<TerminalCommand::Help> rows = TerminalCommand::help();
    // The column fits the longest usage plus two spaces: with usages of 4 and 12 characters both
    // are padded to 14, and after the indent of 2 each meaning starts 16 characters in.
    qsizetype width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.usage.size());
    QStringList lines;
    for (const auto& row : rows)
        lines.append(QStringLiteral("  ") + row.usage.leftJustified(width + 2) + row.meaning);
    m_lines->printBlock(lines);
}

void TerminalFrontEnd::printDevices()
{
    const QList<ApprovedDeviceRow> rows = ApprovedDeviceRow::list(*m_host->secure());
    if (rows.isEmpty()) {
        m_lines->printBlock({QStringLiteral("No approved devices"), PlatformTexts::noApprovedDevicesHint()});
        return;
    }
    QStringList lines;
    // leftJustified() pads without cutting, so a longer state or access text shifts the columns
    // but stays whole.
    for (const ApprovedDeviceRow& row : rows)
        lines.append(QStringLiteral("  %1  %2  %3  %4").arg(row.title, row.state.leftJustified(9),
                                                           row.access.leftJustified(16), row.fingerprint));
    m_lines->printBlock(lines);
}

void TerminalFrontEnd::printCode()
{
    // A change that leaves no invitation ends here, as does one that comes while the display is
    // closed.
    const auto& invitation = m_host->secure()->pairingInvitation();
    if (!m_pairing.isOpen() || !invitation)
        return;
    // No code is drawn when its text cannot be produced or does not fit.
    const std::optional<QByteArray> payload = invitationJSON(*invitation);
    const auto code = payload ? qrHalfBlocks(*payload) : std::nullopt;
    if (!code)
        return;
    // Colours are set and reset within each line, so the bright background does not run past the
    // code into the rest of the terminal.
    QStringList lines;
    for (const QString& line : *code)
        lines.append(kDarkOnLight + line + kPlainColours);
    lines.append(m_pairing.countdown());
    m_lines->printBlock(lines);
}

void TerminalFrontEnd::printApprovalPrompt()
{
    // The signal also fires when an approval stops pending, and then there is nothing to ask.
    const auto& pending = m_host->secure()->pendingFingerprint();
    if (!m_pairing.approvalPending() || !pending)
        return;
    m_lines->printBlock({
        PairingDisplay::kApprovalTitle,
        PairingDisplay::kApprovalText,
        PairingDisplay::kDeviceIdentity + QStringLiteral(": ") + *pending,
        QStringLiteral("  approve control   ") + PairingDisplay::kApproveWithControl,
        QStringLiteral("  approve view      ") + PairingDisplay::kApproveViewOnly,
        QStringLiteral("  reject            ") + PairingDisplay::kReject,
    });
}

void TerminalFrontEnd::printCountdown()
{
    // With a step of 10, 59 seconds left prints nothing and 50 prints a line; 0 is left out
    // although it divides evenly.
    const int seconds = m_pairing.secondsRemaining();
    // A full lifetime can only be the first value, which goes out under the code.
    if (m_pairing.isOpen() && seconds > 0 && seconds < PairingInvitation::kLifetimeSeconds
        && seconds % kCountdownLineSeconds == 0)
        m_lines->print(kPairing, m_pairing.countdown());
}

void TerminalFrontEnd::printPairingStatus()
{
    if (m_pairing.isOpen() && !m_pairing.statusText().isEmpty())
        m_lines->print(kPairing, m_pairing.statusText());
}

void TerminalFrontEnd::finish()
{
    // The flag is set before anything is torn down, so a second call, also one made from within
    // the calls below, returns here and finished() is emitted once.
    if (m_finished)
        return;
    m_finished = true;
    // Closed before sharing stops, so the print methods that ask for an open display stay silent
    // during the stop.
    if (m_pairing.isOpen())
        m_pairing.close();
    m_host->stopSharing();
    Q_EMIT finished();
}
