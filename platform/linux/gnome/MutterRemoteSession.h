#pragma once

#include "common/Result.h"
#include "platform/linux/GLibHandles.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// One remote-desktop session of mutter with a screen cast of one monitor
// linked to it, on a D-Bus connection of its own: the RemoteDesktop session,
// the ScreenCast session made with its id, RecordMonitor (in one of mutter's
// cursor modes), Start, and the PipeWire node mutter announces.
// While it runs it carries the pointer and keyboard events of the remote user
// (mutter's own virtual devices, made when the session starts so that the
// first key is not lost).
//
// Every call waits at most MutterBus::kCallTimeout and the whole start at
// most kStartTimeout. The session ends by itself, with a text, when mutter
// closes it (the monitor went away, the desktop ended it), when mutter leaves
// the bus, when the bus connection closes, or when mutter stops answering
// the liveness check.
//
// Main thread only. Destroying it (or stop()) ends mutter's sessions: they
// live as long as the connection, which this object owns.
class MutterRemoteSession final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kStartTimeout{10'000};
    static constexpr std::chrono::milliseconds kLivenessInterval{5'000};
    // mutter's cursor modes: left out, drawn into the pictures (mutter
    // renders and copies a whole picture whenever the pointer moves), or
    // sent as metadata of the pictures' buffers for the reader to draw.
    static constexpr quint32 kCursorHidden = 0;
    static constexpr quint32 kCursorEmbedded = 1;
    static constexpr quint32 kCursorMetadata = 2;

    using Started = std::function<void(const Result<quint32>& pipeWireNode)>;
    using Ended = std::function<void(const QString& description)>;

    MutterRemoteSession(QString connector, quint32 cursorMode, QObject* parent = nullptr);
    ~MutterRemoteSession() override;

    // Completes once with mutter's PipeWire node for the monitor, or an error.
    void start(Started done);
    // Runs at most once, only after a successful start, when the session ends by itself.
    void setEndedHandler(Ended handler) { m_ended = std::move(handler); }
    // Asks mutter to end the sessions and lets go of them; nothing is reported afterwards.
    void stop();

    bool isRunning() const { return m_running; }

    // Input, in the stream's pixels; each does nothing unless running.
    void movePointer(double x, double y);
    void pressButton(qint32 evdevButton, bool pressed);
    void scrollSteps(quint32 axis, qint32 steps);
    void pressKeysym(quint32 keysym, bool pressed);

private:
    void fail(const QString& description);
    void end(const QString& description);
    void createRemoteDesktop();
    void readSessionId();
    void createScreenCast(const QString& sessionId);
    void recordMonitor();
    void subscribeStream();
    void startSession();
    void streamAdded(quint32 node);
    void primeDevices();
    void checkLiveness();
    void notify(const char* method, GVariant* parameters);
    // Only signals whose first argument is `arg0`, when one is given.
    void subscribe(const char* sender, const char* interface, const char* member, const char* path,
                   GDBusSignalCallback callback, const char* arg0 = nullptr);
    void dropSubscriptions();

    static void onSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                gpointer self);
    static void onStreamAdded(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer self);
    static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self);
    static void onConnectionClosed(GDBusConnection*, gboolean, GError*, gpointer self);

    const QString m_connector;
    const quint32 m_cursorMode;
    GDBusConnectionHandle m_connection;
    // Cancelled when this object stops, so no reply reaches it afterwards.
    GCancellableHandle m_cancellable;
    QList<guint> m_subscriptions;
    gulong m_closedHandler = 0;
    QString m_remoteDesktopPath;
    QString m_screenCastPath;
    QString m_streamPath;
    Started m_started;
    Ended m_ended;
    bool m_running = false;
    bool m_stopped = false;
    QTimer m_startTimer;
    QTimer m_livenessTimer;
    bool m_livenessPending = false;
};
