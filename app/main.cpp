// Tessal Host entry point. By default the host opens its window on this
// desktop (a native Wayland window on GNOME, an X11 one on X11): sharing,
// the live preview, pairing with the QR code, approvals and the approved
// devices. With --terminal it runs the terminal front end instead: status
// lines, pairing with a QR code in the terminal, approvals and device
// management typed on standard input. Either way it loads this computer's
// identity and approved devices from the keychain, shares this desktop (GNOME
// on Wayland or X11, whichever the session is) with approved devices on this
// computer's Tailscale address (followed as it changes) and applies their
// input where they may control.
#include "app/HostView.h"
#include "app/HostWindow.h"
#include "diagnostics/DiagnosticConnection.h"
#include "host/HostSession.h"
#include "host/PairingDisplay.h"
#include "platform/linux/LibsecretBackend.h"
#include "host/LinuxHostServices.h"
#include "platform/linux/TlsListenerFactory.h"
#include "session/SecureSession.h"
#include "terminal/LineReader.h"
#include "terminal/StatusLines.h"
#include "terminal/TerminalFrontEnd.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTextStream>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

constexpr auto kTerminalFlag = "--terminal";

SecureSession* hostSecureSession()
{
    return new SecureSession(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()),
                             std::make_shared<TlsListenerFactory>());
}

int runTerminal(QCoreApplication& application, const HostServices& services)
{
    QFile output;
    if (!output.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered))
        return 1;
    QTextStream(&output) << "Tessal Host " << QCoreApplication::applicationVersion() << "\n"
                         << "Shares this desktop with approved devices on this computer's Tailscale address. Type "
                            "help for the commands, quit (or end the input) to stop."
                         << Qt::endl;

    SecureSession* secure = hostSecureSession();
    HostSession host(secure, services);
    StatusLines lines(&host, &output);

    DiagnosticConnection diagnostics;
    lines.follow(&diagnostics, &DiagnosticConnection::statusChanged, QStringLiteral("Local listener"),
                 [](auto* d) { return d->status(); });
    diagnostics.start();

    if (auto loaded = secure->loadTrust(); !loaded) {
        lines.print(QStringLiteral("Keychain"), loaded.error().description());
        return 1;
    }

    LineReader input(STDIN_FILENO);
    TerminalFrontEnd frontEnd(&host, &input, &lines, PairingDisplay::systemComputerName());
    QObject::connect(&frontEnd, &TerminalFrontEnd::finished, &application, [&diagnostics] {
        diagnostics.stop(QStringLiteral("Disconnected"));
        QCoreApplication::quit();
    }, Qt::QueuedConnection);
    frontEnd.start();

    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &host, [&host] { host.refreshTailnet(); });
    refresh.start(HostView::kTailnetRefreshInterval);
    return application.exec();
}

int runWindow(QGuiApplication& application, const HostServices& services)
{
    HostView::Settings settings;
    settings.computerName = PairingDisplay::systemComputerName();
    HostView view(hostSecureSession(), services, settings);
    HostWindow::registerTypes();
    QQmlApplicationEngine engine;
    if (!HostWindow::load(engine, &view))
        return 1;
    return application.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // The terminal needs no window system; the window needs Qt GUI.
    bool terminal = false;
    for (int i = 1; i < argc; ++i)
        terminal = terminal || std::strcmp(argv[i], kTerminalFlag) == 0;
    // Chosen before Qt starts: on a Wayland desktop the window is a native
    // Wayland client, on XWayland only where Qt's Wayland plugin cannot start.
    const DesktopChoice desktop = chooseDesktopBackend(LinuxHostServices::sessionFacts());
    if (desktop.backend == DesktopBackend::gnomeWayland && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    std::unique_ptr<QCoreApplication> application
        = terminal ? std::make_unique<QCoreApplication>(argc, argv) : std::make_unique<QGuiApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tessal Host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shares this desktop with approved devices."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(
        QString::fromLatin1(kTerminalFlag + 2),
        QStringLiteral("No window: take commands on standard input (pairing, approvals, devices).")));
    parser.process(*application);

    if (!desktop.backend) {
        QTextStream(stderr) << "Display: " << desktop.problem << Qt::endl;
        return 1;
    }
    auto platform = LinuxHostServices::open(*desktop.backend);
    if (!platform.ok()) {
        QTextStream(stderr) << "Display: " << platform.error().description() << Qt::endl;
        return 1;
    }
    if (terminal)
        return runTerminal(*application, platform.value()->services());
    return runWindow(static_cast<QGuiApplication&>(*application), platform.value()->services());
}
