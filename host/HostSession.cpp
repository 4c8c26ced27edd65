/*
 * Runs the sharing side of the program: it starts and stops the listener, follows the tailnet
 * address, and joins the secure session to video, capture and remote input. Callbacks set in the
 * constructor drive it: a client that connects leads to sessionStarted, its messages go through
 * route, and its end leads to sessionEnded. m_generation is replaced when a started session ends,
 * so asynchronous work holding the old value drops out; m_startRequestID does the same for
 * automatic starts. refreshControlStatus derives the control status from current facts and
 * switches input on or off to match.
 */
#include "host/HostSession.h"

#include "common/ObservableProperty.h"
#include "common/PlatformTexts.h"
#include "host/ControlDecision.h"
#include "identity/Fingerprint.h"
#include "input/RemoteInput.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "platform/AccessibilityTrust.h"
#include "platform/DisplayLayout.h"
#include "session/SecureSession.h"
#include "tailnet/ComputerBattery.h"
#include "tailnet/TailnetDiscovery.h"

#include <QHostAddress>

#include <cmath>

namespace {

const QString kStopped = QStringLiteral("Stopped");
const QString kAddressChanged = QStringLiteral("Tailscale address changed. Start sharing to use the current address.");
const QString kTailscaleUnavailable = QStringLiteral("Tailscale is unavailable. Sharing stopped.");
// Ends in a colon and a space because the error's description is appended to it.
const QString kPermissionNotSaved = QStringLiteral("Device permission could not be saved: ");
const QString kClientEnded = QStringLiteral("Client ended session");
const QString kCaptureNotRunning = QStringLiteral("Input paused: display capture is not running.");

} // namespace

// The later initializers read m_settings, not the moved-from parameter. Members are built in the
// order the class declares them, so m_settings must stay declared ahead of m_media and
// m_discovery.
HostSession::HostSession(SecureSession* secure, HostServices services, Settings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_services(services)
    , m_secure(secure)
    , m_media(new MediaSession(m_settings.videoConnectionTimeout, this))
    , m_preview(new ScreenPreview(services.capture, ScreenPreview::monotonicNanoseconds, this))
    , m_discovery(new TailnetDiscovery(m_settings.tailscale, this))
    , m_input(new RemoteInput(services.poster, services.displays, services.accessibility, services.workspace,
                              RemoteInput::kDragReleaseDelay, std::chrono::steady_clock::now, this))
{
    // Hands the session to the QObject tree: it is deleted along with this object.
    m_secure->setParent(this);
    // Qt's default coarse timer may be off by 5 percent of the interval; a precise one aims at the
    // millisecond.
    m_controlMonitor.setTimerType(Qt::PreciseTimer);
    m_controlMonitor.setInterval(m_settings.controlMonitorInterval);

    // The QPointer reads as null once the QObject part is being destroyed, so a callback from a
    // child that is deleted there does nothing.
    const QPointer self(this);
    m_secure->setOnMessage([self](const SessionMessage& message) {
        if (self)
            self->route(message);
    });
    m_secure->setOnConnected([self] {
        if (self)
            self->sessionStarted();
    });
    m_secure->setOnDisconnected([self] {
        if (self)
            self->sessionEnded();
    });
    m_secure->setOnAuthorizationChanged([self] {
        if (self)
            self->refreshControlStatus(true);
    });

    // A display session's offer is made while the host waits for it.
    connect(m_secure, &SecureSession::listenerReadyChanged, this, &HostSession::prepareVideo);
    // Both signals lead to the same method, which looks at the current state and so does not
    // depend on which of them comes first.
    connect(m_secure, &SecureSession::boundAddressChanged, this, &HostSession::prepareVideo);

    m_media->setSendSignal([self](const SessionMessage& message) {
        if (self && self->m_secure->connected())
            self->m_secure->send(message);
    });
    m_media->setOnFailure([self](const QString& text) {
        if (self)
            self->m_secure->endSession(text, true);
    });
    m_media->setOnConnected([self] {
        if (self)
            self->startSessionVideo();
    });
    // The capture is asked for a new frame, which travels to the media session through the frame
    // callback below.
    m_media->setOnKeyFrameRequest([self] {
        if (self && self->m_secure->connected() && self->m_media->connected())
            self->m_preview->requestFrame();
    });

    // Tests only the secure session, not the video connection: frames from before the video
    // connects have to reach the media session too.
    m_preview->setOnFrame([self](const CapturedVideoFrame& frame) {
        if (self && self->m_secure->connected())
            self->m_media->submitFrame(frame);
    });
    // A capture failure matters to a connected client; with nobody connected
    // it must not wipe a pairing code or the listener's status.
    m_preview->setOnFailure([self](const QString& text) {
        if (self && self->m_secure->connected())
            self->m_secure->endSession(text, true);
    });
}

HostSession::HostSession(SecureSession* secure, HostServices services, QObject* parent)
    : HostSession(secure, services, Settings{}, parent)
{
}

// The components go as children. The media session first: its peer may still
// reach the capture's frames.
HostSession::~HostSession()
{
    delete m_media;
}

void HostSession::later(Completion work)
{
    // Runs the work on a later turn of the event loop, after the caller has returned. Qt drops it
    // if this object is destroyed first.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// MARK: Sharing

void HostSession::setAutomaticAddress(bool automatic)
{
    assignObservable(this, m_automaticAddress, automatic, &HostSession::automaticAddressChanged);
}

void HostSession::setAddress(const QString& address)
{
    assignObservable(this, m_address, address, &HostSession::addressChanged);
}

void HostSession::startSharing()
{
    // A second call during an automatic start is ignored, so the lookup under way keeps its
    // request.
    if (m_isStarting)
        return;
    if (!m_automaticAddress) {
        // A manual address needs no lookup. Only the value passed on is trimmed; m_address keeps
        // what was entered.
        m_secure->startListening(m_address.trimmed());
        return;
    }
    const QUuid request = QUuid::createUuid();
    m_startRequestID = request;
    setIsStarting(true);
    const QPointer self(this);
    refreshTailnet([self, request] {
        if (self)
            self->finishAutomaticStart(request);
    });
}

void HostSession::finishAutomaticStart(QUuid request)
{
    // A stop or a newer start replaced the request: it owns the outcome.
    if (request != m_startRequestID)
        return;
    // Without a current lookup the listener is stopped, and the discovery's own status text tells
    // the user why.
    if (m_discovery->current())
        m_secure->startListening(m_address);
    else
        m_secure->stopListening(m_discovery->status());
    // Starting the listener may have run callbacks that started or stopped again.
    if (request == m_startRequestID)
        setIsStarting(false);
}

void HostSession::stopSharing()
{
    // A new identifier makes a lookup still under way fail the comparison in finishAutomaticStart,
    // so it cannot start the listener after this stop.
    m_startRequestID = QUuid::createUuid();
    setIsStarting(false);
    m_secure->stopListening(kStopped);
}

void HostSession::refreshTailnet(Completion done)
{
    const auto& identity = m_secure->identity();
    // Without an identity there is no certificate to take a fingerprint from, so no lookup is
    // made. The completion still runs, but queued, so that it never runs inside this call.
    if (!identity) {
        if (done)
            later(std::move(done));
        return;
    }
    const QPointer self(this);
    m_discovery->refresh(fingerprint(identity->certificate()), [self, done = std::move(done)] {
        if (!self)
            return;
        // Comes before done, because finishAutomaticStart listens on the m_address set here. The
        // mode is read when the lookup ends: if it was switched to manual meanwhile, the entered
        // address stays.
        if (self->m_automaticAddress)
            self->followAddress();
        if (done)
            done();
    });
}

void HostSession::followAddress()
{
    const auto& directory = m_discovery->directory();
    // A directory that is present but not current gives no address.
    const auto current = m_discovery->current() && directory ? directory->local.preferredAddress() : std::nullopt;
    if (!current) {
        if (m_secure->listening())
            m_secure->stopListening(kTailscaleUnavailable);
        return;
    }
    if (*current == m_address)
        return;
    // A listener on the old address is stopped before the address changes, and is not restarted
    // here. During an automatic start nothing may be listening yet; then only the address is
    // replaced and finishAutomaticStart goes on with it.
    if (m_secure->listening())
        m_secure->stopListening(kAddressChanged);
    setAddress(*current);
}

Result<void> HostSession::changeDeviceAccess(const QString& fingerprint, DeviceAccess access)
{
    auto saved = m_secure->setDeviceAccess(fingerprint, access);
    // When the change cannot be saved, sharing stops with the reason, and the caller gets the same
    // error.
    if (!saved)
        m_secure->stopListening(kPermissionNotSaved + saved.error().description());
    return saved;
}

// MARK: Session start and end

void HostSession::sessionStarted()
{
    // Read and cleared by sessionEnded, which does nothing unless this was set.
    m_sessionStarted = true;
    setInputMessagesReceived(0);
    setInputCommandsAccepted(0);
    m_displaySession = m_secure->peerPurpose() != kDirectoryPurpose;
    if (!m_displaySession)
        return;

    setControlPaused(false);
    refreshControlStatus(true);
    // The announcement may have ended the session (a failed send).
    if (!m_secure->connected())
        return;

    const QUuid generation = m_generation;
    m_controlMonitor.stop();
    // Removes the connection made for the previous session; otherwise each session would add one
    // more checkControl call to every tick.
    m_controlMonitor.disconnect();
    connect(&m_controlMonitor, &QTimer::timeout, this, [this, generation] { checkControl(generation); });
    m_controlMonitor.start();

    // Candidates are gathered on the address the listener really bound.
    m_media->start(QHostAddress(m_secure->boundAddress()));
    prepareCapture(generation);
}

// The capture starts while the video is being negotiated, so that a picture
// is ready the moment the video connects; until then the media session keeps
// the latest frame for that moment.
// The session video waits for the same load and start.
void HostSession::prepareCapture(QUuid generation)
{
    const QPointer self(this);
    // Starts the capture only from idle, so a preview already starting or running is left as it
    // is. A failed load is not reported here: startSessionVideo loads again while the list is
    // empty, and sendGeometry ends the session when no capture runs.
    m_preview->loadDisplays([self, generation](const Result<void>& loaded) {
        if (self && loaded.ok() && generation == self->m_generation && self->m_secure->connected()
            && self->m_preview->phase() == ScreenPreview::Phase::idle)
            self->m_preview->startCapture();
    });
}

void HostSession::sessionEnded()
{
    // Only a session that connected started anything; a refused stranger or a
    // connection that never finished its hello changes nothing the user sees.
    if (!std::exchange(m_sessionStarted, false))
        return;
    const bool displaySession = std::exchange(m_displaySession, false);

    // Replaced before the teardown below, so that anything those steps set off with the old value
    // is already refused.
    m_generation = QUuid::createUuid();
    m_controlMonitor.stop();
    m_controlMonitor.disconnect();
    m_media->stop();
    // If the listener is still ready and nobody is connected, this prepares the video for the next
    // client.
    prepareVideo();
    setControlPaused(false);
    refreshControlStatus(false);
    m_input->sessionEnded();
    // A directory session started no capture, so it stops none (the user's own preview among them).
    if (!displaySession)
        return;
    const QUuid generation = m_generation;
    // sessionStarted does not change m_generation, so the generation alone cannot reveal a session
    // that began before this queued work ran. The two flags do, and its capture then keeps
    // running.
    later([this, generation] {
        // A later session's capture is not this session's to stop.
        if (generation == m_generation && !(m_sessionStarted && m_displaySession))
            m_preview->stop();
    });
}

void HostSession::prepareVideo()
{
    // The case left out, a ready listener with a client connected, changes nothing, so a listener
    // signal during a session does not disturb the video in use.
    if (m_secure->listenerReady() && !m_secure->connected())
        m_media->prepare(QHostAddress(m_secure->boundAddress()));
    else if (!m_secure->listenerReady())
        m_media->discardPrepared();
}

// MARK: Message routing

void HostSession::route(const SessionMessage& message)
{
    if (!m_secure->connected())
        return;
    // Any kind not named here goes to the media session as signalling, so a new kind needs its own
    // branch before the last one.
    if (message.kind == u"directoryRequest")
        answerDirectoryRequest();
    else if (message.kind == u"input")
        applyInput(message);
    else if (message.kind == u"stop")
        m_secure->endSession(kClientEnded, true);
    else
        m_media->handleSignal(message);
}

void HostSession::applyInput(const SessionMessage& message)
{
    setInputMessagesReceived(m_inputMessagesReceived + 1);
    // Derives the status again for each message, so a pause or a withdrawn approval counts from
    // the next command on, without waiting for the timer. With false, the client is told only of a
    // change, not once per command.
    refreshControlStatus(false);
    if (m_controlStatus != RemoteControlStatus::allowed) {
        setInputStatus(controlStatusText(m_controlStatus, m_services.accessibility.desktop()));
        return;
    }
    if (!m_media->connected() || m_preview->phase() != ScreenPreview::Phase::running) {
        setInputStatus(kCaptureNotRunning);
        return;
    }
    // Set before each command, since another display may have been selected since the last one.
    m_input->setDisplayID(m_preview->selectedDisplayID());
    // Only the difference across this one call is added: 40 before and 41 after raise the
    // session's own count, set to 0 in sessionStarted, by 1.
    const qint64 acceptedBefore = m_input->commandsAccepted();
    m_input->apply(message);
    setInputStatus(m_input->status());
    setInputCommandsAccepted(m_inputCommandsAccepted + (m_input->commandsAccepted() - acceptedBefore));
}

void HostSession::answerDirectoryRequest()
{
    // Kept for the comparison after the lookup: the answer may go only to the device that asked,
    // in the same session. If either has changed, or the directory is not current, no answer is
    // sent.
    const auto peer = m_secure->peerFingerprint();
    const QUuid generation = m_generation;
    const QPointer self(this);
    refreshTailnet([self, peer, generation] {
        if (!self)
            return;
        SecureSession& secure = *self->m_secure;
        const auto& directory = self->m_discovery->directory();
        if (generation != self->m_generation || !secure.connected() || secure.peerFingerprint() != peer
            || !self->m_discovery->current() || !directory)
            return;
        SessionMessage answer = SessionMessage::ofKind(QStringLiteral("directory"));
        answer.directory = *directory;
        // Set on the message's own directory, so the one held by the discovery stays without it.
        answer.directory->battery = readComputerBattery(self->m_services.power, PointInTime::now());
        if (secure.connected())
            secure.send(answer);
    });
}

void HostSession::startSessionVideo()
{
    const QUuid generation = m_generation;
    const QPointer self(this);
    // Ignores the result of the load. A failure comes out in sendGeometry, which finds no running
    // capture and ends the session with the preview's error.
    auto next = [self, generation](const Result<void>&) {
        if (self)
            self->continueSessionVideo(generation);
    };
    // With the displays already loaded, the next step is queued, so it does not run inside the
    // media session's own callback.
    if (m_preview->displays().isEmpty())
        m_preview->loadDisplays(next);
    else
        later([next] { next({}); });
}

void HostSession::continueSessionVideo(QUuid generation)
{
    // Loading the displays may have taken a while, so the session and its video are checked again
    // before a capture is started.
    if (generation != m_generation || !m_secure->connected() || !m_media->connected())
        return;
    const QPointer self(this);
    auto next = [self, generation](const Result<void>&) {
        if (self)
            self->sendGeometry(generation);
    };
    // A start already under way is waited for, not started twice.
    const ScreenPreview::Phase phase = m_preview->phase();
    // Any other phase goes straight on to sendGeometry, which sends the size if the capture runs
    // and ends the session if not.
    if (phase == ScreenPreview::Phase::idle || phase == ScreenPreview::Phase::starting)
        m_preview->startCapture(next);
    else
        sendGeometry(generation);
}

void HostSession::sendGeometry(QUuid generation)
{
    if (generation != m_generation || !m_secure->connected())
        return;
    if (m_preview->phase() != ScreenPreview::Phase::running) {
        const QString error = m_preview->errorMessage();
        m_secure->endSession(error.isEmpty() ? PlatformTexts::startCaptureFirst() : error, true);
        return;
    }
    // Capture sends a picture only when the screen changes: a client that
    // joins a still screen must get the current one now.
    m_preview->requestFrame();
    // Without bounds no size is sent. The refresh below reads the same bounds for displayActive,
    // so control cannot become allowed either.
    if (const auto bounds = m_services.displays.activeDisplayBounds(m_preview->selectedDisplayID())) {
        SessionMessage geometry = SessionMessage::ofKind(QStringLiteral("geometry"));
        // Cuts the fraction off, so a width of 1279.9 is sent as 1279 and never rounded up past
        // the display's edge.
        geometry.width = qint64(std::trunc(bounds->width()));
        geometry.height = qint64(std::trunc(bounds->height()));
        m_secure->send(geometry);
    }
    refreshControlStatus(true);
}

// MARK: Remote control status

RemoteControlStatus HostSession::currentControlStatus() const
{
    ControlFacts facts;
    // Without a peer the access stays empty, which decideControlStatus never treats as permission
    // to control.
    if (const auto& peer = m_secure->peerFingerprint())
        facts.access = m_secure->accessForDevice(*peer);
    facts.connected = m_secure->connected();
    facts.displayPurpose = m_secure->peerPurpose() == kDisplayPurpose;
    facts.mediaConnected = m_media->connected();
    facts.captureRunning = m_preview->phase() == ScreenPreview::Phase::running;
    // Read from the service on each call, not from a kept value, so a permission changed during a
    // session shows at the next refresh.
    facts.inputBlocked = !m_services.accessibility.isTrusted();
    facts.displayActive = m_services.displays.activeDisplayBounds(m_preview->selectedDisplayID()).has_value();
    facts.paused = m_controlPaused;
    return decideControlStatus(facts);
}

void HostSession::refreshControlStatus(bool announce)
{
    // Read before setControlStatus overwrites it; the comparison further down needs the old value.
    const RemoteControlStatus previous = m_controlStatus;
    const RemoteControlStatus status = currentControlStatus();
    setControlStatus(status);

    const bool allowed = status == RemoteControlStatus::allowed;
    m_input->setEnabled(allowed);
    // A drag in progress never stays pressed once control is withdrawn.
    if (!allowed)
        m_input->releaseDrag();

    const bool changed = status != previous;
    // While control stays allowed the text shows the input's last result.
    if (changed || !allowed)
        setInputStatus(controlStatusText(status, m_services.accessibility.desktop()));
    // The timer and applyInput pass false and so tell the client only of a change. Pausing,
    // resuming and a new display session pass true, so the client hears the status even if it is
    // the same as before.
    if (!changed && !announce)
        return;
    // A client that did not declare support for control states is sent none; its input is still
    // held to the status.
    if (m_secure->connected() && m_secure->peerPurpose() == kDisplayPurpose && m_secure->peerSupportsControlState()) {
        SessionMessage message = SessionMessage::ofKind(QStringLiteral("controlState"));
        message.control = status;
        m_secure->send(message);
    }
}

void HostSession::pauseControl()
{
    setControlPaused(true);
    refreshControlStatus(true);
}

void HostSession::resumeControl()
{
    const auto& peer = m_secure->peerFingerprint();
    // With no peer, or one that may only view, the call does nothing and the pause stays in place.
    if (!peer || m_secure->accessForDevice(*peer) != DeviceAccess::viewAndControl)
        return;
    setControlPaused(false);
    refreshControlStatus(true);
}

void HostSession::checkControl(QUuid generation)
{
    // A tick for an ended session stops the timer and leaves the status alone.
    if (generation != m_generation || !m_secure->connected()) {
        m_controlMonitor.stop();
        return;
    }
    // This class connects to no signal for the input permission, the capture phase or the
    // display's bounds, so this regular look is what notices a change while no input arrives.
    refreshControlStatus(false);
}

// MARK: Observable state

void HostSession::setIsStarting(bool starting)
{
    // This setter and those after it are where these fields are written, each write handed over
    // with its change signal. Writing a field directly would leave the signal out.
    assignObservable(this, m_isStarting, starting, &HostSession::isStartingChanged);
}

void HostSession::setControlStatus(RemoteControlStatus status)
{
    assignObservable(this, m_controlStatus, status, &HostSession::controlStatusChanged);
}

void HostSession::setControlPaused(bool paused)
{
    assignObservable(this, m_controlPaused, paused, &HostSession::controlPausedChanged);
}

void HostSession::setInputMessagesReceived(qint64 count)
{
    assignObservable(this, m_inputMessagesReceived, count, &HostSession::inputMessagesReceivedChanged);
}

void HostSession::setInputCommandsAccepted(qint64 count)
{
    assignObservable(this, m_inputCommandsAccepted, count, &HostSession::inputCommandsAcceptedChanged);
}

void HostSession::setInputStatus(const QString& status)
{
    assignObservable(this, m_inputStatus, status, &HostSession::inputStatusChanged);
}
