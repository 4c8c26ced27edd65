/*
 * Lists displays by starting a portal session and keeps that session as a spare for createStream
 * to hand to a capture. loadDisplays prefers a session that already runs, in a capture or as the
 * spare, and otherwise gathers callers in m_loading until one new start answers them together.
 * m_listed holds the result, and createStream accepts displays from it alone, so a listing has to
 * come first. Restore tokens are loaded when a session is made and saved once it has started.
 */
#include "platform/linux/portal/PortalCaptureService.h"

#include "platform/linux/portal/PortalCapabilities.h"
#include "platform/linux/portal/PortalTokenStore.h"

#include <QPointer>

namespace {

QList<CaptureDisplay> displaysOf(const QList<PortalStream>& streams)
{
    QList<CaptureDisplay> displays;
    for (const PortalStream& stream : streams)
        // The portal names no monitor.
        displays.append({stream.displayID, stream.geometry.width(), stream.geometry.height(), 1.0, {}, {}});
    return displays;
}

} // namespace

PortalCaptureService::PortalCaptureService(GDBusConnection* connection, const PortalCapabilities& capabilities,
                                           const PortalTokenStore& tokens, PortalCaptureStream::Registry registry,
                                           QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_capabilities(capabilities)
    , m_tokens(tokens)
    , m_registry(std::move(registry))
{
    m_spareTimer.setSingleShot(true);
    m_spareTimer.setInterval(kSpareLifetime);
    connect(&m_spareTimer, &QTimer::timeout, this, [this] { dropSpare(); });
}

PortalCaptureService::~PortalCaptureService()
{
    // Stops an untaken spare now; sessions handed to streams are not touched.
    dropSpare();
}

bool PortalCaptureService::screenRecordingAllowed()
{
    return m_capabilities.offersScreens();
}

// Returns a session that the caller still has to start. The token is looked up by whether devices
// are included, and just where the portal can restore that kind of session.
PortalSession* PortalCaptureService::makeSession(bool showsCursor, QObject* parent)
{
    PortalSession::Options options;
    options.devices = m_capabilities.offersInput();
    options.showsCursor = showsCursor;
    options.cursorModes = m_capabilities.values().cursorModes;
    options.persists = m_capabilities.persists(options.devices);
    if (options.persists)
        options.restoreToken = m_tokens.load(options.devices);
    auto* session = new PortalSession(m_connection, options, parent);
    // The session may belong to a stream that outlives this service, hence the guarded pointer.
    session->setWaitingHandler([self = QPointer(this)](bool waiting) {
        if (self)
            self->sessionWaiting(waiting);
    });
    return session;
}

void PortalCaptureService::sessionWaiting(bool waiting)
{
    // The handler hears about the first wait and the end of the last one. With two sessions the
    // count goes 0, 1, 2, 1, 0, and it is called with true at the first step and false at the
    // fourth. Each session's reports must therefore come in pairs.
    const bool before = m_waitingSessions > 0;
    m_waitingSessions += waiting ? 1 : -1;
    if (before != (m_waitingSessions > 0) && m_consent)
        m_consent(m_waitingSessions > 0);
}

// A new token replaces the one the session was started with.
void PortalCaptureService::sessionStarted(const PortalSession& session) const
{
    // An empty token saves nothing, so it does not overwrite a stored one.
    if (!session.restoreToken().isEmpty() && session.options().persists)
        m_tokens.save(session.options().devices, session.restoreToken());
}

void PortalCaptureService::listFrom(const PortalSession& session, DisplaysCompletion done)
{
    // The listing is updated at once but the answer is queued, so the caller's completion does not
    // run inside its own loadDisplays call. The displays are copied into the closure and need no
    // live session.
    m_listed = session.streams();
    QMetaObject::invokeMethod(this, [done = std::move(done), displays = displaysOf(m_listed)] { done(displays); },
                              Qt::QueuedConnection);
}

void PortalCaptureService::loadDisplays(DisplaysCompletion done)
{
    for (const PortalCaptureStream::Active& active : *m_registry) {
        if (active.session && active.session->isRunning())
            return listFrom(*active.session, std::move(done));
    }
    if (m_spare && m_spare->isRunning()) {
        // Restarts the countdown, giving the spare its full lifetime again after this listing.
        m_spareTimer.start();
        return listFrom(*m_spare, std::move(done));
    }
    m_loading.push_back(std::move(done));
    // More than one entry means that a start is already under way; its result will answer this
    // caller too.
    if (m_loading.size() > 1)
        return;
    // Whatever spare is left here is no longer running, so it is cleared before a new one takes
    // its place.
    dropSpare();
    // Made with the cursor shown, which is the condition createStream checks before it hands the
    // spare over.
    m_spare = makeSession(true, this);
    m_spare->setEndedHandler([this](const QString&) { dropSpare(); });
    m_spare->start([self = QPointer(this), session = QPointer(m_spare)](const Result<void>& result) {
        if (!self)
            return;
        if (!result.ok()) {
            self->finishLoading(result.error());
            return;
        }
        self->sessionStarted(*session);
        // The lifetime counts from the started session, so time spent waiting for the user's
        // answer does not use it up.
        self->m_spareTimer.start();
        self->finishLoading(session->streams());
    });
}

// Ends a round of loadDisplays. A failure drops the spare but leaves the previous listing in
// m_listed.
void PortalCaptureService::finishLoading(const Result<QList<PortalStream>>& streams)
{
    if (streams.ok())
        m_listed = streams.value();
    else
        dropSpare();
    const Result<QList<CaptureDisplay>> displays
        = streams.ok() ? Result<QList<CaptureDisplay>>(displaysOf(streams.value()))
                       : Result<QList<CaptureDisplay>>(streams.error());
    // The list is emptied before the completions run, so one that calls loadDisplays again is not
    // added to the list being walked.
    for (DisplaysCompletion& done : std::exchange(m_loading, {}))
        done(displays);
}

void PortalCaptureService::dropSpare()
{
    m_spareTimer.stop();
    // m_spare is cleared before stop, so a nested call finds nothing to drop. deleteLater is
    // needed because the session's own ended handler can lead here.
    if (PortalSession* spare = std::exchange(m_spare, nullptr)) {
        spare->stop();
        spare->deleteLater();
    }
}

Result<std::shared_ptr<CaptureStream>> PortalCaptureService::createStream(const CaptureDisplay& display,
                                                                          const CaptureStreamConfiguration& configuration)
{
    if (configuration.maximumFramesPerSecond <= 0 || configuration.queueDepth <= 0 || configuration.width < 2
        || configuration.height < 2)
        return TessalError{QStringLiteral("The capture configuration is not valid.")};
    const auto listed = std::find_if(m_listed.begin(), m_listed.end(),
                                     [&](const PortalStream& stream) { return stream.displayID == display.id; });
    if (listed == m_listed.end())
        return TessalError{QStringLiteral("The display is no longer connected.")};
    // Smaller sizes are allowed: a 1920x1080 screen can be captured at 1280x720 but not at
    // 2560x1440.
    if (configuration.width > listed->geometry.width() || configuration.height > listed->geometry.height())
        return TessalError{QStringLiteral("The capture size does not match the display.")};
    // The listing's session serves a capture that wants the cursor it was made with.
    PortalSession* session = nullptr;
    if (m_spare && m_spare->isRunning() && configuration.showsCursor) {
        // Taking the spare stops its timer and removes the ended handler, which would otherwise
        // act on the service's spare after the session has changed hands. A capture without the
        // cursor leaves the spare to its timer.
        m_spareTimer.stop();
        session = std::exchange(m_spare, nullptr);
        session->setEndedHandler(nullptr);
    }
    const QPointer self(this);
    return std::shared_ptr<CaptureStream>(std::make_shared<PortalCaptureStream>(
        display.id, configuration, m_registry, session,
        [self](bool showsCursor, QObject* parent) -> PortalSession* {
            return self ? self->makeSession(showsCursor, parent) : nullptr;
        },
        [self](const PortalSession& started) {
            if (self)
                self->sessionStarted(started);
        }));
}
