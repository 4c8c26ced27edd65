/*
 * Turns change signals of the host's parts into printed lines: the constructor ties each signal to
 * the getter that is read when it fires, and all output goes through one text stream over the
 * caller's device.
 */
#include "terminal/StatusLines.h"

#include "host/HostSession.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "session/SecureSession.h"
#include "tailnet/TailnetDiscovery.h"
#include "terminal/TerminalWording.h"

#include <QTime>

StatusLines::StatusLines(HostSession* host, QIODevice* output, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_out(output)
{
    // Connecting prints nothing by itself: a text that is already set here stays unprinted until
    // its signal next fires.
    follow(host->secure(), &SecureSession::statusChanged, QStringLiteral("Secure session"),
           [](auto* s) { return s->status(); });
    follow(host->discovery(), &TailnetDiscovery::statusChanged, QStringLiteral("Tailscale"),
           [](auto* d) { return d->status(); });
    follow(host->preview(), &ScreenPreview::errorMessageChanged, QStringLiteral("Capture"),
           [](auto* p) { return p->errorMessage(); });
    follow(host->preview(), &ScreenPreview::consentNoticeChanged, QStringLiteral("Capture"),
           [](auto* p) { return p->consentNotice(); });
    follow(host->media(), &MediaSession::statusChanged, QStringLiteral("Video"), [](auto* m) { return m->status(); });
    follow(host, &HostSession::inputStatusChanged, QStringLiteral("Remote control"),
           [](auto* h) { return h->inputStatus(); });
}

void StatusLines::print(const QString& source, const QString& text)
{
    // Qt::endl also flushes, so the line reaches the device at once instead of waiting in the
    // stream's buffer.
    m_out << QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) << "  " << source << ": "
          << terminalWording(text) << Qt::endl;
}

void StatusLines::printIdentity()
{
    print(QStringLiteral("This computer"), m_host->secure()->identityFingerprint());
    print(QStringLiteral("Approved devices"), QString::number(m_host->secure()->trusted().size()));
}

void StatusLines::printBlock(const QStringList& lines)
{
    // These lines skip terminalWording(), unlike those of print(), and go out with a single flush
    // after the loop.
    for (const QString& line : lines)
        m_out << line << '\n';
    m_out.flush();
}
