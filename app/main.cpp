// Tessal Host entry point. The window is not built yet: until it is, the host
// runs headless. It loads this computer's identity and approved devices from
// the keychain, finds its Tailscale address, listens for approved devices
// there, runs the loopback diagnostic listener, and prints every status line
// the window would show. Screen sharing itself is not built yet.
#include "diagnostics/DiagnosticConnection.h"
#include "identity/Fingerprint.h"
#include "platform/linux/LibsecretBackend.h"
#include "platform/linux/SysfsPowerSources.h"
#include "platform/linux/TlsListenerFactory.h"
#include "session/SecureSession.h"
#include "tailnet/ComputerBattery.h"
#include "tailnet/TailnetDiscovery.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTextStream>

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

void printLine(const QString& source, const QString& text)
{
    out() << source << ": " << text << Qt::endl;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tessal Host"));

    out() << "Tessal Host " << QStringLiteral(TESSAL_VERSION) << "\n"
          << "The window and screen sharing are not built yet: this build runs headless, listens for approved "
             "devices on this computer's Tailscale address and prints its status lines. Stop it with Ctrl+C."
          << Qt::endl;

    const SysfsPowerSources powerSources;
    if (const auto battery = readComputerBattery(powerSources, PointInTime::now()))
        printLine(QStringLiteral("Battery"), QString::fromUtf8(QJsonDocument(battery->toJson()).toJson(QJsonDocument::Compact)));
    else
        printLine(QStringLiteral("Battery"), QStringLiteral("none"));

    SecureSession session(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()),
                          std::make_shared<TlsListenerFactory>());
    QObject::connect(&session, &SecureSession::statusChanged, [&] { printLine(QStringLiteral("Secure session"), session.status()); });

    DiagnosticConnection diagnostics;
    QObject::connect(&diagnostics, &DiagnosticConnection::statusChanged,
                     [&] { printLine(QStringLiteral("Local listener"), diagnostics.status()); });
    diagnostics.start();

    if (auto loaded = session.loadTrust(); !loaded) {
        printLine(QStringLiteral("Keychain"), loaded.error().description());
        return 1;
    }
    printLine(QStringLiteral("This computer"), fingerprint(session.identity()->certificate()));
    printLine(QStringLiteral("Approved devices"), QString::number(session.trusted().size()));

    TailnetDiscovery tailnet;
    QObject::connect(&tailnet, &TailnetDiscovery::statusChanged, [&] { printLine(QStringLiteral("Tailscale"), tailnet.status()); });
    tailnet.refresh(fingerprint(session.identity()->certificate()), [&] {
        const auto address = tailnet.directory() ? tailnet.directory()->local.preferredAddress() : std::nullopt;
        if (!address) {
            printLine(QStringLiteral("Secure session"), QStringLiteral("No Tailscale address: not listening."));
            return;
        }
        session.startListening(*address);
    });

    return application.exec();
}
