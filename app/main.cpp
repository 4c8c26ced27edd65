// Tessal Host entry point. The window is not built yet: until it is, the host
// runs headless on this computer's X display. It loads this computer's
// identity and approved devices from the keychain, starts sharing on its
// Tailscale address (followed as it changes), shares the screen with approved
// devices and applies their input where they may control, and prints every
// status line the window would show.
#include "diagnostics/DiagnosticConnection.h"
#include "host/HostSession.h"
#include "input/RemoteInput.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "platform/linux/LibsecretBackend.h"
#include "platform/linux/LinuxHostServices.h"
#include "platform/linux/TlsListenerFactory.h"
#include "session/SecureSession.h"
#include "tailnet/TailnetDiscovery.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTextStream>
#include <QTimer>

#include <chrono>

namespace {

// How often the tailnet is read again, as the window does while it is active.
constexpr std::chrono::seconds kTailnetRefreshInterval{30};

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

void printLine(const QString& source, const QString& text)
{
    out() << QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) << "  " << source << ": " << text << Qt::endl;
}

// Prints the text whenever the signal says it changed.
template <typename Object, typename Signal, typename Read>
void follow(Object* object, Signal changed, const QString& source, Read read)
{
    QObject::connect(object, changed, object, [object, source, read] {
        if (const QString text = read(object); !text.isEmpty())
            printLine(source, text);
    });
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tessal Host"));

    out() << "Tessal Host " << QStringLiteral(TESSAL_VERSION) << "\n"
          << "The window is not built yet: this build runs headless, shares this X display with approved devices on "
             "this computer's Tailscale address and prints its status lines. Stop it with Ctrl+C."
          << Qt::endl;

    auto platform = LinuxHostServices::open();
    if (!platform.ok()) {
        printLine(QStringLiteral("Display"), platform.error().description());
        return 1;
    }

    auto* secure = new SecureSession(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()),
                                     std::make_shared<TlsListenerFactory>());
    HostSession host(secure, platform.value()->services());

    follow(secure, &SecureSession::statusChanged, QStringLiteral("Secure session"), [](auto* s) { return s->status(); });
    follow(host.discovery(), &TailnetDiscovery::statusChanged, QStringLiteral("Tailscale"),
           [](auto* d) { return d->status(); });
    follow(host.preview(), &ScreenPreview::errorMessageChanged, QStringLiteral("Capture"),
           [](auto* p) { return p->errorMessage(); });
    follow(host.media(), &MediaSession::statusChanged, QStringLiteral("Video"), [](auto* m) { return m->status(); });
    follow(&host, &HostSession::inputStatusChanged, QStringLiteral("Remote control"),
           [](auto* h) { return h->inputStatus(); });

    DiagnosticConnection diagnostics;
    follow(&diagnostics, &DiagnosticConnection::statusChanged, QStringLiteral("Local listener"),
           [](auto* d) { return d->status(); });
    diagnostics.start();

    if (auto loaded = secure->loadTrust(); !loaded) {
        printLine(QStringLiteral("Keychain"), loaded.error().description());
        return 1;
    }
    printLine(QStringLiteral("This computer"), secure->identityFingerprint());
    printLine(QStringLiteral("Approved devices"), QString::number(secure->trusted().size()));

    host.startSharing();
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &host, [&host] { host.refreshTailnet(); });
    refresh.start(kTailnetRefreshInterval);

    return application.exec();
}
