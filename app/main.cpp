// Tessal Host entry point. The window is not built yet. With --terminal the
// host runs the terminal front end: status lines, pairing with a QR code in
// the terminal, approvals and device management typed on standard input.
// Without it the host runs headless: it starts sharing and prints its status
// lines, and takes no commands. Either way it loads this computer's identity
// and approved devices from the keychain, starts sharing on its Tailscale
// address (followed as it changes), shares this X display (DISPLAY) with
// approved devices and applies their input where they may control.
#include "diagnostics/DiagnosticConnection.h"
#include "host/HostSession.h"
#include "host/PairingDisplay.h"
#include "platform/linux/LibsecretBackend.h"
#include "platform/linux/LinuxHostServices.h"
#include "platform/linux/TlsListenerFactory.h"
#include "session/SecureSession.h"
#include "terminal/LineReader.h"
#include "terminal/StatusLines.h"
#include "terminal/TerminalFrontEnd.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <chrono>
#include <memory>

#include <unistd.h>

namespace {

// How often the tailnet is read again, as the window does while it is active.
constexpr std::chrono::seconds kTailnetRefreshInterval{30};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tessal Host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shares this X display with approved devices."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption terminalOption(
        QStringLiteral("terminal"), QStringLiteral("Take commands on standard input: pairing, approvals, devices."));
    parser.addOption(terminalOption);
    parser.process(application);
    const bool terminal = parser.isSet(terminalOption);

    QFile output;
    if (!output.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered))
        return 1;
    QTextStream(&output) << "Tessal Host " << QCoreApplication::applicationVersion() << "\n"
                         << (terminal ? "Shares this X display with approved devices on this computer's Tailscale "
                                        "address. Type help for the commands, quit (or end the input) to stop."
                                      : "The window is not built yet: this build runs headless, shares this X display "
                                        "with approved devices on this computer's Tailscale address and prints its "
                                        "status lines. Pair devices with --terminal. Stop it with Ctrl+C.")
                         << Qt::endl;

    auto platform = LinuxHostServices::open();
    if (!platform.ok()) {
        QTextStream(&output) << "Display: " << platform.error().description() << Qt::endl;
        return 1;
    }

    auto* secure = new SecureSession(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()),
                                     std::make_shared<TlsListenerFactory>());
    HostSession host(secure, platform.value()->services());
    StatusLines lines(&host, &output);

    DiagnosticConnection diagnostics;
    lines.follow(&diagnostics, &DiagnosticConnection::statusChanged, QStringLiteral("Local listener"),
                 [](auto* d) { return d->status(); });
    diagnostics.start();

    if (auto loaded = secure->loadTrust(); !loaded) {
        lines.print(QStringLiteral("Keychain"), loaded.error().description());
        return 1;
    }

    std::unique_ptr<LineReader> input;
    std::unique_ptr<TerminalFrontEnd> frontEnd;
    if (terminal) {
        input = std::make_unique<LineReader>(STDIN_FILENO);
        frontEnd = std::make_unique<TerminalFrontEnd>(&host, input.get(), &lines, PairingDisplay::systemComputerName());
        QObject::connect(frontEnd.get(), &TerminalFrontEnd::finished, &application, [&diagnostics] {
            diagnostics.stop(QStringLiteral("Disconnected"));
            QCoreApplication::quit();
        }, Qt::QueuedConnection);
        frontEnd->start();
    } else {
        lines.printIdentity();
        host.startSharing();
    }

    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &host, [&host] { host.refreshTailnet(); });
    refresh.start(kTailnetRefreshInterval);

    const int status = application.exec();
    frontEnd.reset();
    return status;
}
