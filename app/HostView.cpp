/*
 * Carries the window's actions to the model objects and holds the state of its prompts.
 * windowShown starts the work: it checks permissions, reads the trust data and starts the tailnet
 * timer; windowClosed stops what runs. Revoking a device and granting control take two steps: a
 * request stores the fingerprint, which opens the prompt, and the confirmation acts on it and
 * clears it. Work that follows from a model object's own change is mostly queued to the next turn
 * of the event loop, so it does not run inside that change.
 */
#include "app/HostView.h"

#include "app/DeviceList.h"
#include "app/SettingsPage.h"
#include "app/SharingPage.h"
#include "common/ObservableProperty.h"
#include "common/PlatformTexts.h"
#include "common/QrCode.h"
#include "diagnostics/DiagnosticConnection.h"
#include "host/HostPermissions.h"
#include "host/PairingDisplay.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "session/SecureSession.h"

#include <QClipboard>
#include <QGuiApplication>

namespace {

const QString kLocalListenerStopped = QStringLiteral("Disconnected");
const QString kSharingStopped = QStringLiteral("Sharing stopped.");

} // namespace

// Members are initialised in the order the header declares them, not the order written here.
// m_permissions and m_remote must stay declared before the pairing, sharing, devices and settings
// objects, which would otherwise be given uninitialised pointers.
HostView::HostView(SecureSession* secure, HostServices services, Settings settings, QObject* parent)
    : QObject(parent)
    , m_computerName(settings.computerName)
    , m_permissions(new HostPermissions(services.capture, services.accessibility, this))
    , m_remote(new HostSession(secure, services, settings.host, this))
    , m_diagnostic(new DiagnosticConnection(std::chrono::seconds(5), this))
    , m_pairing(new PairingDisplay(m_remote, settings.computerName, &QDateTime::currentDateTimeUtc, this))
    , m_sharing(new SharingPage(m_remote, m_permissions, this))
    , m_devices(new DeviceList(m_remote, &DeviceList::shortLocalTime, this))
    , m_settings(new SettingsPage(m_remote, m_permissions, this))
{
    // Only the interval is set here; the timer starts in windowShown.
    m_tailnetRefresh.setInterval(settings.tailnetRefreshInterval);
    connect(&m_tailnetRefresh, &QTimer::timeout, this, [this] {
        // The timer keeps ticking while the application is inactive and the ticks do nothing.
        // Becoming active therefore needs no restart, and setApplicationActive refreshes at once
        // instead of waiting for the next tick.
        if (m_applicationActive)
            m_remote->refreshTailnet();
    });

    // showIdentity stores nothing of its own and reads the pairing object, so that object's signal
    // is passed on as this property's.
    connect(m_pairing, &PairingDisplay::isOpenChanged, this, &HostView::showIdentityChanged);
    connect(secure, &SecureSession::pairingInvitationChanged, this, &HostView::updatePairingCode);
    connect(m_permissions, &HostPermissions::screenRecordingAllowedChanged, this, &HostView::screenRecordingChanged);
    connect(m_permissions, &HostPermissions::accessibilityAllowedChanged, this, &HostView::refreshControlStatusLater);
    connect(m_remote->preview(), &ScreenPreview::phaseChanged, this, &HostView::refreshControlStatusLater);
    connect(m_remote->media(), &MediaSession::connectedChanged, this, &HostView::refreshControlStatusLater);

    // Without a QGuiApplication the flag keeps its initial true and timer ticks refresh the
    // tailnet. With one, the state is read first because the signal reports only changes.
    if (qGuiApp) {
        m_applicationActive = qGuiApp->applicationState() == Qt::ApplicationActive;
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { setApplicationActive(state == Qt::ApplicationActive); });
    }
}

HostView::~HostView() = default;

void HostView::setPage(Page page)
{
    assignObservable(this, m_page, page, &HostView::pageChanged);
}

bool HostView::showIdentity() const
{
    return m_pairing->isOpen();
}

QString HostView::permissionAlertMessage() const
{
    // An error with an empty description still shows the alert, since permissionAlertShown tests
    // only that a value is present; the fallback keeps its message from being blank.
    return m_permissionError && !m_permissionError->isEmpty() ? *m_permissionError : kSharingStopped;
}

void HostView::windowShown()
{
    if (m_shown)
        return;
    // Set before the work, so a nested call returns at once. It is never cleared, and the timer
    // starts only here, so after windowClosed the periodic refresh does not resume.
    m_shown = true;
    // Comes first because the next check reads the permission it updates.
    m_permissions->recheck();
    // The display picker offers the displays from the start.
    if (m_permissions->screenRecordingAllowed())
        m_remote->preview()->loadDisplays();
    readTrust();
    m_tailnetRefresh.start();
}

void HostView::readTrustAgain()
{
    // The problem text is empty before the first read as well as after a good one, so a call ahead
    // of windowShown does nothing.
    if (m_trustProblem.isEmpty())
        return;
    readTrust();
}

void HostView::readTrust()
{
    SecureSession* secure = m_remote->secure();
    const auto loaded = secure->loadTrust();
    // A failure gives the same description to the session, as the reason it stops listening, and
    // to the window. A later successful read clears the window's text. The tailnet is refreshed in
    // either case.
    if (!loaded)
        secure->stopListening(loaded.error().description());
    assignObservable(this, m_trustProblem, loaded ? QString() : loaded.error().description(),
                     &HostView::trustProblemChanged);
    m_remote->refreshTailnet();
}

void HostView::setApplicationActive(bool active)
{
    // Only a real change passes, so being told "active" twice rechecks the permissions once.
    if (active == m_applicationActive)
        return;
    m_applicationActive = active;
    if (!active)
        return;
    // A permission may have changed while another application was in front.
    m_permissions->recheck();
    // Not inside the state change that told us.
    QTimer::singleShot(0, this, [this] { m_remote->refreshTailnet(); });
}

void HostView::windowClosed()
{
    m_tailnetRefresh.stop();
    if (m_pairing->isOpen())
        m_pairing->close();
    m_remote->stopSharing();
    m_diagnostic->stop(kLocalListenerStopped);
    stopCaptureLater();
}

void HostView::toggleSharing()
{
    // Stopping does not depend on the button being enabled; only starting does. Listening is
    // tested first, so a running session can be stopped even while the page disables its button.
    if (m_remote->secure()->listening())
        m_remote->stopSharing();
    else if (m_sharing->button().enabled)
        m_remote->startSharing();
}

void HostView::refreshTailnet()
{
    m_remote->refreshTailnet();
}

void HostView::refreshDisplays()
{
    m_remote->preview()->loadDisplays();
}

void HostView::startPreview()
{
    // Checked again at the time of the call, so a click that arrives after the state has moved on
    // does nothing.
    if (m_sharing->preview().canStart)
        m_remote->preview()->startCapture();
}

void HostView::stopPreview()
{
    if (m_sharing->preview().canStop)
        m_remote->preview()->stop();
}

void HostView::controlButtonPressed()
{
    const ControlLine control = m_sharing->control();
    if (!control.buttonEnabled)
        return;
    // Resuming and stopping act at once. Any other action only opens the prompt, and only with a
    // connected peer whose fingerprint is known; the access changes in confirmControl.
    if (control.action == ControlLine::kResume)
        m_remote->resumeControl();
    else if (control.action == ControlLine::kStop)
        m_remote->pauseControl();
    else if (const auto& peer = m_remote->secure()->peerFingerprint(); peer && m_remote->secure()->connected())
        requestControl(*peer);
}

void HostView::endSession()
{
    m_remote->secure()->endSession(PlatformTexts::sessionEndedHere(), true);
}

void HostView::setAutomaticAddress(bool automatic)
{
    // A repeated value is dropped too, so choosing automatic twice reads the tailnet once.
    if (!m_settings->addressModeChangeable() || automatic == m_remote->automaticAddress())
        return;
    m_remote->setAutomaticAddress(automatic);
    if (automatic)
        m_remote->refreshTailnet();
}

void HostView::setManualAddress(const QString& address)
{
    if (!m_remote->automaticAddress())
        m_remote->setAddress(address);
}

void HostView::startLocalListener()
{
    m_diagnostic->start();
}

void HostView::stopLocalListener()
{
    m_diagnostic->stop(kLocalListenerStopped);
}

void HostView::openPairing()
{
    if (!m_pairing->isOpen())
        m_pairing->open();
}

void HostView::closePairing()
{
    if (m_pairing->isOpen())
        m_pairing->close();
}

void HostView::refreshPairingCode()
{
    m_pairing->refresh();
}

void HostView::approvePending(bool allowControl)
{
    m_pairing->approve(allowControl ? DeviceAccess::viewAndControl : DeviceAccess::viewOnly);
}

void HostView::rejectPending()
{
    m_pairing->reject();
}

void HostView::setViewOnly(const QString& fingerprint)
{
    // Reducing access needs no prompt, unlike granting control, which goes through requestControl
    // and confirmControl.
    changeAccess(fingerprint, DeviceAccess::viewOnly);
}

void HostView::copyFingerprint(const QString& fingerprint)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(fingerprint);
}

void HostView::requestRevoke(const QString& fingerprint)
{
    setRevokeFingerprint(fingerprint);
}

void HostView::confirmRevoke()
{
    // An empty fingerprint means no prompt is open. A dismissal that runs before the confirmation
    // clears it, and nothing is revoked then, so a dialog must confirm first and dismiss
    // afterwards.
    if (!m_revokeFingerprint.isEmpty())
        m_remote->secure()->revokeDevice(m_revokeFingerprint);
    setRevokeFingerprint(QString());
}

void HostView::dismissRevoke()
{
    setRevokeFingerprint(QString());
}

void HostView::requestControl(const QString& fingerprint)
{
    setControlFingerprint(fingerprint);
}

void HostView::confirmControl()
{
    // Copied because the next line clears the member. Clearing first also closes this prompt
    // before a failed change can raise the permission alert.
    const QString fingerprint = m_controlFingerprint;
    setControlFingerprint(QString());
    if (!fingerprint.isEmpty())
        changeAccess(fingerprint, DeviceAccess::viewAndControl);
}

void HostView::dismissControl()
{
    setControlFingerprint(QString());
}

void HostView::dismissPermissionError()
{
    setPermissionError(std::nullopt);
}

void HostView::changeAccess(const QString& fingerprint, DeviceAccess access)
{
    // A failed save has stopped sharing already; the alert says why.
    if (auto changed = m_remote->changeDeviceAccess(fingerprint, access); !changed)
        setPermissionError(changed.error().description());
}

void HostView::screenRecordingChanged()
{
    // The signal fires for a grant as well as a loss; only a loss ends the session.
    if (m_permissions->screenRecordingAllowed())
        return;
    m_remote->secure()->endSession(PlatformTexts::screenAccessUnavailable(), true);
    stopCaptureLater();
}

void HostView::stopCaptureLater()
{
    // The zero timer lets the current signal handlers return before the capture stops. With this
    // object as context, the call is dropped if the object is destroyed first.
    QTimer::singleShot(0, this, [this] { m_remote->preview()->stop(); });
}

// Queued: the changes that ask for it fire in the middle of a component's transition.
void HostView::refreshControlStatusLater()
{
    QTimer::singleShot(0, this, [this] { m_remote->refreshControlStatus(false); });
}

void HostView::updatePairingCode()
{
    const QString payload = m_remote->secure()->pairingPayload();
    // An empty payload and a failed encoding both end as a null image, which the window sees as no
    // code.
    const auto code = payload.isEmpty() ? std::nullopt : QrCode::encode(payload.toUtf8());
    const QImage image = code ? code->image() : QImage();
    // Only null to null is silent. A new code is announced without being compared with the old
    // one, and going from a code to null is announced so that the old one disappears.
    if (image.isNull() && m_pairingCode.isNull())
        return;
    m_pairingCode = image;
    Q_EMIT pairingCodeChanged();
}

void HostView::setRevokeFingerprint(const QString& fingerprint)
{
    assignObservable(this, m_revokeFingerprint, fingerprint, &HostView::revokeFingerprintChanged);
}

void HostView::setControlFingerprint(const QString& fingerprint)
{
    assignObservable(this, m_controlFingerprint, fingerprint, &HostView::controlFingerprintChanged);
}

void HostView::setPermissionError(std::optional<QString> error)
{
    assignObservable(this, m_permissionError, std::move(error), &HostView::permissionErrorChanged);
}
