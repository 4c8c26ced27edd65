#pragma once

#include "common/Result.h"
#include "platform/linux/GLibHandles.h"
#include "platform/linux/UniqueFd.h"
#include "platform/linux/portal/PortalStreams.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>

// One screen-sharing session of the desktop portal on a bus connection it
// shares: a RemoteDesktop session with keyboard and pointer and a ScreenCast
// source (one monitor) on it, or a ScreenCast session alone where no remote
// input is wanted; Start, then OpenPipeWireRemote for the streams' frames.
// A restore token, where the portal can restore the session type, is passed
// in and the portal's new one is kept, so the user is asked once.
//
// Every step waits at most kStepTimeout for the portal's answer, and Start,
// which may show the user a dialog, at most kConsentTimeout. The session ends
// by itself, with a text, when the portal closes it (the user or the desktop
// ended the sharing), when the portal leaves the bus or the connection closes.
//
// Main thread only. Destroying it (or stop()) closes the portal's session.
class PortalSession final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kStepTimeout{5'000};
    // As long as a device waits for its video to connect.
    static constexpr std::chrono::milliseconds kConsentTimeout{20'000};
    // A Start the portal has not answered by then is taken to show the user
    // a question (an answer without one comes within milliseconds).
    static constexpr std::chrono::milliseconds kConsentNoticeDelay{750};
    // Input events waiting for the portal; beyond this a stuck portal loses the newest.
    static constexpr size_t kMaxQueuedEvents = 512;

    struct Options {
        // A RemoteDesktop session with keyboard and pointer; otherwise a screen cast only.
        bool devices = true;
        bool showsCursor = true;
        // The cursor modes the portal offers (AvailableCursorModes).
        quint32 cursorModes = 0;
        // Whether the portal can restore this session type, and the token of an earlier one.
        bool persists = false;
        QString restoreToken;
    };

    using Started = std::function<void(const Result<void>& result)>;
    using Ended = std::function<void(const QString& description)>;
    using Waiting = std::function<void(bool waiting)>;

    PortalSession(GDBusConnection* connection, Options options, QObject* parent = nullptr);
    ~PortalSession() override;

    void start(Started done);
    // Runs at most once, only after a successful start, when the session ends by itself.
    void setEndedHandler(Ended handler) { m_ended = std::move(handler); }
    // Told when the start begins and ends waiting for the user's answer.
    void setWaitingHandler(Waiting handler) { m_waiting = std::move(handler); }
    // Closes the portal's session; nothing is reported afterwards.
    void stop();

    // The cursor mode asked of a portal that offers `available` modes: the
    // cursor beside the pictures where it is shown and the portal can send
    // it so, drawn into them where it can, left out where it is not wanted
    // and the portal can leave it out; 0 (none asked) otherwise.
    static quint32 cursorModeFor(bool showsCursor, quint32 available);

    bool isRunning() const { return m_running; }
    const Options& options() const { return m_options; }
    // Whether the pictures come without the cursor, which comes beside them.
    bool sendsCursorAsMetadata() const;
    // What the start gave: the screens, whether keyboard and pointer were
    // granted, the token that restores this session next time (or nothing).
    const QList<PortalStream>& streams() const { return m_streams; }
    bool inputGranted() const { return m_inputGranted; }
    QString restoreToken() const { return m_restoreToken; }
    // The PipeWire connection the streams are read from; taken once.
    UniqueFd takePipeWireRemote() { return std::move(m_remote); }

    // Input; each does nothing unless running with input granted. Positions
    // are in the stream's own space, from its top-left corner.
    void movePointer(quint32 node, double x, double y);
    void pressButton(qint32 evdevButton, bool pressed);
    void scrollSteps(quint32 axis, qint32 steps);
    void scrollPixels(double dx, double dy);
    void pressKeysym(quint32 keysym, bool pressed);

private:
    void createSession();
    void selectDevices();
    void selectSources();
    void startSession();
    void openRemote();
    void fail(const QString& description);
    void end(const QString& description);
    void notify(const char* method, GVariant* parameters);
    void sendNextEvent();
    const char* sessionInterface() const;
    void dropSubscriptions();
    void setAsking(bool asking);

    static void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer self);
    static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self);
    static void onConnectionClosed(GDBusConnection*, gboolean, GError*, gpointer self);

    // Held, so a stream that outlives the desktop's services finds it closed, not gone.
    GDBusConnectionHandle m_connectionHandle;
    GDBusConnection* m_connection;
    const Options m_options;
    GCancellableHandle m_cancellable;
    QList<guint> m_subscriptions;
    gulong m_closedHandler = 0;
    QString m_sessionPath;
    QList<PortalStream> m_streams;
    bool m_inputGranted = false;
    QString m_restoreToken;
    UniqueFd m_remote;
    Started m_started;
    Ended m_ended;
    Waiting m_waiting;
    QTimer m_consentNotice;
    bool m_asking = false;
    bool m_running = false;
    bool m_stopped = false;
    struct Event {
        const char* method;
        GVariantHandle parameters;
    };
    std::deque<Event> m_events;
    bool m_eventInFlight = false;
};
