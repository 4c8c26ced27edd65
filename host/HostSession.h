#pragma once

#include "common/Result.h"
#include "identity/DeviceAccess.h"
#include "session/RemoteControlStatus.h"
#include "tailnet/TailscaleTool.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>

class AccessibilityTrust;
class CaptureService;
class DisplayLayout;
class EventPoster;
class MediaSession;
class PowerSources;
class RemoteInput;
class ScreenPreview;
class SecureSession;
class StartAtLogin;
class TailnetDiscovery;
class WorkspaceLauncher;
struct SessionMessage;

// The system services the host runs on, owned by whoever creates the host
// and outliving it.
struct HostServices {
    CaptureService& capture;
    EventPoster& poster;
    DisplayLayout& displays;
    AccessibilityTrust& accessibility;
    WorkspaceLauncher& workspace;
    const PowerSources& power;
    StartAtLogin& startAtLogin;
};

// Ties the host together: the secure endpoint for clients, the video sender,
// the display capture, the Tailscale reader and the input injector. It
// chooses the listening address (this computer's Tailscale address, followed
// as it changes, or one the user typed), starts and stops sharing, starts a
// client's video and control when its display session connects and tears
// them down when it ends, routes the client's messages, answers directory
// requests, and keeps the remote-control status and its texts.
//
// Driven only by the secure session's four callbacks and the media and
// capture callbacks, never by property change signals, which fire in the
// middle of a component's transition. Every task it starts remembers the
// session epoch (`generation`) or start request it belongs to and does
// nothing once that changed.
//
// Main thread only. Owns its five components for its whole life; every
// callback it installs refers back to it weakly.
class HostSession : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("input/RemoteInput.h")
    Q_MOC_INCLUDE("media/MediaSession.h")
    Q_MOC_INCLUDE("media/ScreenPreview.h")
    Q_MOC_INCLUDE("session/SecureSession.h")
    Q_MOC_INCLUDE("tailnet/TailnetDiscovery.h")
    Q_PROPERTY(SecureSession* secure READ secure CONSTANT)
    Q_PROPERTY(MediaSession* media READ media CONSTANT)
    Q_PROPERTY(ScreenPreview* preview READ preview CONSTANT)
    Q_PROPERTY(TailnetDiscovery* discovery READ discovery CONSTANT)
    Q_PROPERTY(RemoteInput* input READ input CONSTANT)
    Q_PROPERTY(bool automaticAddress READ automaticAddress WRITE setAutomaticAddress NOTIFY automaticAddressChanged)
    Q_PROPERTY(bool isStarting READ isStarting NOTIFY isStartingChanged)
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString controlStatus READ controlStatusName NOTIFY controlStatusChanged)
    Q_PROPERTY(bool controlPaused READ controlPaused NOTIFY controlPausedChanged)
    Q_PROPERTY(qint64 inputMessagesReceived READ inputMessagesReceived NOTIFY inputMessagesReceivedChanged)
    Q_PROPERTY(qint64 inputCommandsAccepted READ inputCommandsAccepted NOTIFY inputCommandsAcceptedChanged)
    Q_PROPERTY(QString inputStatus READ inputStatus NOTIFY inputStatusChanged)

public:
    using Completion = std::function<void()>;

    static constexpr std::chrono::milliseconds kControlMonitorInterval{2000};

    // The waits and the tool search of the host; tests shorten and redirect them.
    struct Settings {
        TailscaleTool::Settings tailscale;
        std::chrono::milliseconds controlMonitorInterval = kControlMonitorInterval;
        std::chrono::milliseconds videoConnectionTimeout{20'000};
    };

    // Takes `secure`, made for the host with the host's keychain store, as its child.
    HostSession(SecureSession* secure, HostServices services, Settings settings, QObject* parent = nullptr);
    HostSession(SecureSession* secure, HostServices services, QObject* parent = nullptr);
    ~HostSession() override;

    SecureSession* secure() const { return m_secure; }
    MediaSession* media() const { return m_media; }
    ScreenPreview* preview() const { return m_preview; }
    TailnetDiscovery* discovery() const { return m_discovery; }
    RemoteInput* input() const { return m_input; }
    StartAtLogin& startAtLogin() const { return m_services.startAtLogin; }

    bool automaticAddress() const { return m_automaticAddress; }
    void setAutomaticAddress(bool automatic);
    bool isStarting() const { return m_isStarting; }
    // The listening address; in manual mode exactly as the user typed it.
    QString address() const { return m_address; }
    void setAddress(const QString& address);
    RemoteControlStatus controlStatus() const { return m_controlStatus; }
    QString controlStatusName() const { return remoteControlStatusName(m_controlStatus); }
    bool controlPaused() const { return m_controlPaused; }
    qint64 inputMessagesReceived() const { return m_inputMessagesReceived; }
    qint64 inputCommandsAccepted() const { return m_inputCommandsAccepted; }
    QString inputStatus() const { return m_inputStatus; }
    // The current session epoch; replaced whenever a connected session ends.
    QUuid generation() const { return m_generation; }
    // The latest start request; replaced by every automatic start and every stop.
    QUuid startRequestID() const { return m_startRequestID; }
    bool controlMonitorRunning() const { return m_controlMonitor.isActive(); }

    // The outcome shows in the secure session's status and flags.
    Q_INVOKABLE void startSharing();
    Q_INVOKABLE void stopSharing();
    // Reads the tailnet again and, in automatic mode, follows this computer's
    // address. `done` runs later from the event loop once all of it is done,
    // and not at all once this object is gone.
    void refreshTailnet(Completion done = {});
    // A failed save stops sharing; the error is returned for the window to show.
    Result<void> changeDeviceAccess(const QString& fingerprint, DeviceAccess access);

    void refreshControlStatus(bool announce);
    Q_INVOKABLE void pauseControl();
    Q_INVOKABLE void resumeControl();

Q_SIGNALS:
    void automaticAddressChanged();
    void isStartingChanged();
    void addressChanged();
    void controlStatusChanged();
    void controlPausedChanged();
    void inputMessagesReceivedChanged();
    void inputCommandsAcceptedChanged();
    void inputStatusChanged();

private:
    void finishAutomaticStart(QUuid request);
    void followAddress();

    void sessionStarted();
    void sessionEnded();
    // Has the next display session's peer and offer made while listening.
    void prepareVideo();
    void route(const SessionMessage& message);
    void applyInput(const SessionMessage& message);
    void answerDirectoryRequest();
    void prepareCapture(QUuid generation);
    void startSessionVideo();
    void continueSessionVideo(QUuid generation);
    void sendGeometry(QUuid generation);
    void checkControl(QUuid generation);
    RemoteControlStatus currentControlStatus() const;

    // Runs `work` later from the event loop while this object lives.
    void later(Completion work);

    void setIsStarting(bool starting);
    void setControlStatus(RemoteControlStatus status);
    void setControlPaused(bool paused);
    void setInputMessagesReceived(qint64 count);
    void setInputCommandsAccepted(qint64 count);
    void setInputStatus(const QString& status);

    const Settings m_settings;
    HostServices m_services;
    // Children, so they go with this object.
    SecureSession* m_secure;
    MediaSession* m_media;
    ScreenPreview* m_preview;
    TailnetDiscovery* m_discovery;
    RemoteInput* m_input;

    bool m_automaticAddress = true;
    bool m_isStarting = false;
    QUuid m_startRequestID = QUuid::createUuid();
    QString m_address = QStringLiteral("127.0.0.1");
    RemoteControlStatus m_controlStatus = RemoteControlStatus::disconnected;
    bool m_controlPaused = false;
    QTimer m_controlMonitor;
    QUuid m_generation = QUuid::createUuid();
    qint64 m_inputMessagesReceived = 0;
    qint64 m_inputCommandsAccepted = 0;
    QString m_inputStatus = QStringLiteral("Remote control is disconnected.");
    // A session reached onConnected and has not ended: only such a session
    // has anything to tear down. A refused or half-open connection has not.
    bool m_sessionStarted = false;
    bool m_displaySession = false;
};
