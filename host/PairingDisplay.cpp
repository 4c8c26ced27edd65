/*
 * Keeps the pairing display's state in step with the host's secure session. Signals from the
 * session and the host's address lead to update(), which recomputes the flags, the status line and
 * the countdown from current values instead of tracking each change. Codes are requested and
 * withdrawn through the session, and their effects come back by the same signals. A listener that
 * becomes ready while the display is open also queues a request for a code.
 */
#include "host/PairingDisplay.h"

#include "common/ObservableProperty.h"
#include "common/PlatformTexts.h"
#include "host/HostSession.h"
#include "session/SecureSession.h"

#include <QSysInfo>

namespace {

const QString kDeviceApproved = QStringLiteral("Device approved");
const QString kRefreshToCreate = QStringLiteral("Refresh to create a pairing code.");
const QString kStartSharingToCreate = QStringLiteral("Start sharing to create a pairing code.");
const QString kPairingRejected = QStringLiteral("Pairing rejected");

// Another device cannot reach a loopback address, so a code for one would be useless.
bool isLoopback(const QString& address)
{
    // A typed address is kept as entered, so outer spaces are dropped first: " ::1 " still counts
    // as loopback.
    const QString trimmed = address.trimmed();
    return trimmed == u"127.0.0.1" || trimmed == u"::1";
}

} // namespace

PairingDisplay::PairingDisplay(HostSession* host, QString computerName, Clock now, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_computerName(std::move(computerName))
    , m_now(std::move(now))
{
    m_countdown.setInterval(kCountdownPeriod);
    connect(&m_countdown, &QTimer::timeout, this, &PairingDisplay::tick);

    SecureSession* secure = m_host->secure();
    for (auto changed : {&SecureSession::pendingFingerprintChanged, &SecureSession::connectedChanged,
                         &SecureSession::pairingInvitationChanged, &SecureSession::pairingErrorChanged,
                         &SecureSession::listeningChanged, &SecureSession::listenerReadyChanged})
        connect(secure, changed, this, &PairingDisplay::update);
    // The address decides canRefresh, through the loopback test, as much as the listener does.
    connect(m_host, &HostSession::addressChanged, this, &PairingDisplay::update);
    connect(secure, &SecureSession::listenerReadyChanged, this, &PairingDisplay::listenerBecameReady);
    // Signals report only later changes, so the state at construction is read once here.
    update();
}

QString PairingDisplay::systemComputerName()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? PlatformTexts::unnamedComputer() : name;
}

int PairingDisplay::secondsLeft(const QDateTime& expiresAt, const QDateTime& now)
{
    // Negative once the expiry has passed. 59,999 ms gives 59, while 999 ms and -5,000 ms both
    // give 0.
    const qint64 milliseconds = now.msecsTo(expiresAt);
    return milliseconds < 1000 ? 0 : int(milliseconds / 1000);
}

QString PairingDisplay::countdownText(int seconds)
{
    return QStringLiteral("Expires in %1 seconds").arg(qint64(seconds));
}

void PairingDisplay::open()
{
    m_openingID = QUuid::createUuid();
    setOpen(true);
    // Does nothing if the listener is not ready yet; listenerBecameReady() then makes the code
    // later.
    refresh();
}

void PairingDisplay::refresh()
{
    if (m_canRefresh)
        m_host->secure()->createPairingInvitation(m_computerName);
}

void PairingDisplay::close()
{
    m_openingID = QUuid::createUuid();
    setOpen(false);
    m_host->secure()->cancelPairing();
}

void PairingDisplay::approve(DeviceAccess access)
{
    m_host->secure()->approvePendingDevice(access);
}

void PairingDisplay::reject()
{
    m_host->secure()->endSession(kPairingRejected, true);
}

// The signal fires in the middle of the listener's start: the code is made
// once that has finished, for the same opening of the display.
void PairingDisplay::listenerBecameReady()
{
    // The signal also fires when readiness is lost, so the current value is checked.
    if (!m_isOpen || !m_host->secure()->listenerReady())
        return;
    // Not run at all once this object is gone: it is the call's context.
    const QUuid opening = m_openingID;
    QMetaObject::invokeMethod(
        this,
        [this, opening] {
            // All is checked again, since things may have changed while the call was queued. After
            // a quick close and reopen m_isOpen is true again, and only the differing ID stops the
            // old request.
            if (m_isOpen && m_openingID == opening && m_host->secure()->listenerReady())
                refresh();
        },
        Qt::QueuedConnection);
}

void PairingDisplay::update()
{
    const SecureSession* secure = m_host->secure();
    assignObservable(this, m_canRefresh, secure->listenerReady() && !isLoopback(m_host->address()),
                     &PairingDisplay::canRefreshChanged);
    // Set before the status is chosen, because the chain below reads this flag.
    assignObservable(this, m_approvalPending, secure->pendingFingerprint().has_value(),
                     &PairingDisplay::approvalPendingChanged);

    // First match wins; the approval prompt and the code speak for themselves.
    QString status;
    if (m_approvalPending)
        status.clear();
    else if (secure->connected())
        status = kDeviceApproved;
    else if (secure->pairingInvitation())
        status.clear();
    else if (secure->pairingError())
        status = *secure->pairingError();
    else
        status = secure->listening() ? kRefreshToCreate : kStartSharingToCreate;
    assignObservable(this, m_statusText, status, &PairingDisplay::statusTextChanged);

    if (secure->pairingInvitation()) {
        // Starting a running QTimer begins its interval anew, so frequent updates would keep
        // putting off the next tick.
        if (!m_countdown.isActive())
            m_countdown.start();
        // Shows the seconds at once instead of after the first timer period.
        tick();
    } else {
        m_countdown.stop();
        // -1 makes countdown() empty, whereas 0 would still read "Expires in 0 seconds".
        setSecondsRemaining(-1);
    }
}

void PairingDisplay::tick()
{
    const QDateTime expiresAt = m_host->secure()->pairingExpiresAt();
    // Without a valid expiry the last number stays.
    if (expiresAt.isValid())
        setSecondsRemaining(secondsLeft(expiresAt, m_now()));
}

void PairingDisplay::setOpen(bool open)
{
    assignObservable(this, m_isOpen, open, &PairingDisplay::isOpenChanged);
}

void PairingDisplay::setSecondsRemaining(int seconds)
{
    assignObservable(this, m_secondsRemaining, seconds, &PairingDisplay::countdownChanged);
}
