// Tessal Host entry point. By default the host opens its window on this
// desktop (a native Wayland window on GNOME, an X11 one on X11): sharing,
// the live preview, pairing with the QR code, approvals and the approved
// devices. With --terminal it runs the terminal front end instead: status
// lines, pairing with a QR code in the terminal, approvals and device
// management typed on standard input; with --service the same without
// commands, until SIGTERM (the user service). Either way it loads this computer's
// identity and approved devices from the keychain, shares this desktop (GNOME
// on Wayland or X11, whichever the session is) with approved devices on this
// computer's Tailscale address (followed as it changes) and applies their
// input where they may control.
#include "app/ExitStatus.h"
#include "app/HostView.h"
#include "app/HostWindow.h"
#include "app/TrayStatus.h"
#include "app/WindowPalette.h"
#include "diagnostics/DiagnosticConnection.h"
#include "host/HostSession.h"
#include "host/LinuxHostServices.h"
#include "host/PairingDisplay.h"
#include "platform/linux/DesktopColorScheme.h"
#include "platform/linux/KeyringWait.h"
#include "platform/linux/LibsecretBackend.h"
#include "platform/linux/SingleInstance.h"
#include "platform/linux/StatusNotifierItem.h"
#include "platform/linux/TlsListenerFactory.h"
#include "session/SecureSession.h"
#include "terminal/LineReader.h"
#include "terminal/StatusLines.h"
#include "terminal/StopSignals.h"
#include "terminal/TerminalFrontEnd.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTextStream>
#include <QEventLoop>
#include <QTimer>

#include <cstring>
#include <initializer_list>
#include <memory>

#include <unistd.h>

namespace {

constexpr auto kTerminalFlag = "--terminal";
constexpr auto kServiceFlag = "--service";
// What the login start entry asks for: sharing from the start, the window out of the way.
constexpr auto kShareFlag = "--share";
constexpr auto kMinimizedFlag = "--minimized";

bool hasArgument(int argc, char* argv[], std::initializer_list<const char*> names)
{
    for (int i = 1; i < argc; ++i) {
        for (const char* name : names) {
            if (std::strcmp(argv[i], name) == 0)
                return true;
        }
    }
    return false;
}

SecureSession* hostSecureSession()
{
    return new SecureSession(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()),
                             std::make_shared<TlsListenerFactory>());
}

// The status icon in the desktop's tray; nothing where there is no session bus.
// A desktop without a tray shows nothing and loses nothing.
std::unique_ptr<StatusNotifierItem> openStatusIcon()
{
    auto item = StatusNotifierItem::open({QStringLiteral("tessal-host"), TrayStatus::kTitle}, &TrayStatus::iconImages);
    return item.ok() ? std::move(item).value() : nullptr;
}

// Waits without asking for an unlock until the keyring is unlocked (true) or
// a stop signal comes (false). Says so only when it has to wait.
bool waitForKeyring(StatusLines& lines, StopSignals& stops)
{
    KeyringWait keyring;
    QEventLoop waiting;
    bool waited = false;
    QObject::connect(&keyring, &KeyringWait::stateChanged, &waiting, [&] {
        if (keyring.state() == KeyringWait::State::waiting) {
            waited = true;
            lines.print(QStringLiteral("Keychain"), QStringLiteral("Waiting for the keyring to be unlocked…"));
        } else if (keyring.state() == KeyringWait::State::unlocked) {
            if (waited)
                lines.print(QStringLiteral("Keychain"), QStringLiteral("The keyring is unlocked."));
            waiting.quit();
        }
    });
    QObject::connect(&stops, &StopSignals::stopRequested, &waiting, &QEventLoop::quit);
    keyring.start();
    waiting.exec();
    return keyring.state() == KeyringWait::State::unlocked;
}

// The terminal front end; as a service it reads no commands and stops on SIGTERM or SIGINT.
int runTerminal(QCoreApplication& application, const HostServices& services, bool service)
{
    QFile output;
    if (!output.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered))
        return 1;
    QTextStream(&output) << "Tessal Host " << QCoreApplication::applicationVersion() << "\n"
                         << "Shares this desktop with approved devices on this computer's Tailscale address. "
                         << (service ? "Runs as a service: SIGTERM stops it."
                                     : "Type help for the commands, quit (or end the input) to stop.")
                         << Qt::endl;

    SecureSession* secure = hostSecureSession();
    HostSession host(secure, services);
    StatusLines lines(&host, &output);

    DiagnosticConnection diagnostics;
    lines.follow(&diagnostics, &DiagnosticConnection::statusChanged, QStringLiteral("Local listener"),
                 [](auto* d) { return d->status(); });
    diagnostics.start();

    StopSignals stops;
    QObject::connect(&stops, &StopSignals::stopRequested, &lines, [&lines](const QString& name) {
        lines.print(QStringLiteral("Service"), QStringLiteral("Stopping on %1.").arg(name));
    });
    // A service may start before the user's keyring is unlocked: it waits for
    // the user to unlock it, and reads it only then, so that no unlock prompt
    // appears at the start of a session.
    if (service && !waitForKeyring(lines, stops))
        return 0;
    if (const Result<void> loaded = secure->loadTrust(); !loaded.ok()) {
        lines.print(QStringLiteral("Keychain"), loaded.error().description());
        return 1;
    }

    std::unique_ptr<LineReader> input = service ? nullptr : std::make_unique<LineReader>(STDIN_FILENO);
    TerminalFrontEnd frontEnd(&host, input.get(), &lines, PairingDisplay::systemComputerName());
    QObject::connect(&stops, &StopSignals::stopRequested, &frontEnd, &TerminalFrontEnd::stop);
    QObject::connect(&frontEnd, &TerminalFrontEnd::finished, &application, [&diagnostics] {
        diagnostics.stop(QStringLiteral("Disconnected"));
        QCoreApplication::quit();
    }, Qt::QueuedConnection);
    // The service has nothing left to do once sharing stops: the icon's
    // "Stop sharing" ends it, as systemctl stop would. The terminal stays, for start.
    const std::unique_ptr<StatusNotifierItem> icon = openStatusIcon();
    TrayStatus::Operations operations;
    if (service)
        operations.stopSharing = [&frontEnd] { frontEnd.stop(); };
    const std::unique_ptr<TrayStatus> tray
        = icon ? std::make_unique<TrayStatus>(&host, icon.get(), std::move(operations)) : nullptr;
    frontEnd.start();

    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &host, [&host] { host.refreshTailnet(); });
    refresh.start(HostView::kTailnetRefreshInterval);
    return application.exec();
}

int runWindow(QGuiApplication& application, const HostServices& services, bool share, bool minimized)
{
    HostView::Settings settings;
    settings.computerName = PairingDisplay::systemComputerName();
    HostView view(hostSecureSession(), services, settings);
    HostWindow::registerTypes();
    DesktopColorScheme colorScheme;
    const WindowPalette palette(colorScheme);
    QQmlApplicationEngine engine;
    QQuickWindow* window = HostWindow::load(engine, &view);
    if (!window)
        return 1;
    // Logout sends SIGTERM and waits: the window closes as when the user
    // closes it, which stops sharing, and the application ends.
    StopSignals stops;
    QObject::connect(&stops, &StopSignals::stopRequested, window, [window] {
        window->close();
        QCoreApplication::quit();
    });
    // Also while the window is minimised, as at login: whoever sits at the
    // computer sees that sharing runs and who watches.
    const std::unique_ptr<StatusNotifierItem> icon = openStatusIcon();
    TrayStatus::Operations operations;
    operations.openWindow = [window] {
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->requestActivate();
    };
    const std::unique_ptr<TrayStatus> tray
        = icon ? std::make_unique<TrayStatus>(view.remote(), icon.get(), std::move(operations)) : nullptr;
    // Where the desktop allows it; a desktop without minimising shows the window.
    if (minimized)
        window->showMinimized();
    if (share)
        view.remote()->startSharing();
    return application.exec();
}

// Started from the application menu, the host has no terminal to say why
// it cannot start: a window says it, until the user closes it or logs out.
int runProblemWindow(QGuiApplication& application, const QString& problem, int status)
{
    HostWindow::registerTypes();
    DesktopColorScheme colorScheme;
    const WindowPalette palette(colorScheme);
    QQmlApplicationEngine engine;
    QQuickWindow* window = HostWindow::loadProblem(engine, problem);
    if (!window)
        return status;
    StopSignals stops;
    QObject::connect(&stops, &StopSignals::stopRequested, window, [window] { window->close(); });
    application.exec();
    return status;
}

// Whether Qt can open a window here at all: without a display it would abort.
bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || !qEnvironmentVariableIsEmpty("DISPLAY");
}

} // namespace

int main(int argc, char* argv[])
{
    const bool service = hasArgument(argc, argv, {kServiceFlag});
    const bool terminal = service || hasArgument(argc, argv, {kTerminalFlag});
    // The help and the version need no desktop at all.
    const bool informational = hasArgument(argc, argv, {"-h", "--help", "--help-all", "-?", "-v", "--version"});
    // Every mode that runs reads SIGTERM and SIGINT on its main loop. Blocked
    // before any thread starts, so that every thread leaves them to it.
    if (!informational)
        StopSignals::block();
    // Chosen before Qt starts: on a Wayland desktop the window is a native
    // Wayland client, on XWayland only where Qt's Wayland plugin cannot start.
    const DesktopSessionFacts facts = informational ? DesktopSessionFacts{} : LinuxHostServices::sessionFacts();
    const DesktopChoice desktop = informational ? DesktopChoice{} : chooseDesktopBackend(facts);
    if (!informational && !desktop.backend) {
        QTextStream(stderr) << "Display: " << desktop.problem
                            << (terminal ? "" : " Without a desktop, run tessal-host --terminal on a virtual display "
                                                "(for example xvfb-run -a tessal-host --terminal).")
                            << Qt::endl;
        if (terminal || !hasDisplay())
            return ExitStatus::kNoDesktop;
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "wayland;xcb");
        QGuiApplication application(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Tessal Host"));
        return runProblemWindow(application, desktop.problem, ExitStatus::kNoDesktop);
    }
    if (desktop.backend && *desktop.backend != DesktopBackend::x11 && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    // The terminal needs no window system; the window needs Qt GUI.
    std::unique_ptr<QCoreApplication> application = terminal || informational
                                                        ? std::make_unique<QCoreApplication>(argc, argv)
                                                        : std::make_unique<QGuiApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tessal Host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shares this desktop with approved devices."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(
        QString::fromLatin1(kTerminalFlag + 2),
        QStringLiteral("No window: take commands on standard input (pairing, approvals, devices).")));
    parser.addOption(QCommandLineOption(
        QString::fromLatin1(kServiceFlag + 2),
        QStringLiteral("No window and no commands: share until SIGTERM (the user service).")));
    parser.addOption(QCommandLineOption(QString::fromLatin1(kShareFlag + 2),
                                        QStringLiteral("Start sharing at once (the login start does).")));
    parser.addOption(QCommandLineOption(QString::fromLatin1(kMinimizedFlag + 2),
                                        QStringLiteral("Start with the window minimised.")));
    parser.process(*application);

    // Held until the process ends: the login start entry and the user service may both start a host.
    SingleInstance instance;
    if (const Result<SingleInstance::Claim> claim = instance.claim(); !claim.ok()) {
        QTextStream(stderr) << claim.error().description() << " Starting without the check for another host."
                            << Qt::endl;
    } else if (claim.value() == SingleInstance::Claim::heldElsewhere) {
        QTextStream(stderr) << "Another Tessal Host is already running for this user; only one can share this "
                               "desktop. Stop it first (if it runs as the user service: "
                               "systemctl --user stop tessal-host)."
                            << Qt::endl;
        return ExitStatus::kAlreadyRunning;
    }

    auto platform = LinuxHostServices::open(*desktop.backend, facts);
    if (!platform.ok()) {
        QTextStream(stderr) << "Display: " << platform.error().description() << Qt::endl;
        if (terminal)
            return 1;
        return runProblemWindow(static_cast<QGuiApplication&>(*application), platform.error().description(), 1);
    }
    if (terminal)
        return runTerminal(*application, platform.value()->services(), service);
    return runWindow(static_cast<QGuiApplication&>(*application), platform.value()->services(),
                     parser.isSet(QString::fromLatin1(kShareFlag + 2)),
                     parser.isSet(QString::fromLatin1(kMinimizedFlag + 2)));
}
