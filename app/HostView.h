#pragma once

#include "host/HostSession.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

class DeviceList;
class DiagnosticConnection;
class HostPermissions;
class PairingDisplay;
class SecureSession;
class SettingsPage;
class SharingPage;

// The window's state: the long-lived model objects it creates once (the
// permissions, the host around its secure session, the local diagnostic
// listener), the page on show, the prompts waiting for the user, and the
// window's own periodic work. The window's controls call only the
// operations here and those of the model objects; everything they show is
// an observable property, so the window redraws on every change.
//
// Main thread only. Owns every model object it exposes.
class HostView : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("app/DeviceList.h")
    Q_MOC_INCLUDE("app/SettingsPage.h")
    Q_MOC_INCLUDE("app/SharingPage.h")
    Q_MOC_INCLUDE("diagnostics/DiagnosticConnection.h")
    Q_MOC_INCLUDE("host/HostPermissions.h")
    Q_MOC_INCLUDE("host/PairingDisplay.h")
    Q_PROPERTY(HostPermissions* permissions READ permissions CONSTANT)
    Q_PROPERTY(HostSession* remote READ remote CONSTANT)
    Q_PROPERTY(DiagnosticConnection* diagnostic READ diagnostic CONSTANT)
    Q_PROPERTY(PairingDisplay* pairing READ pairing CONSTANT)
    Q_PROPERTY(SharingPage* sharing READ sharing CONSTANT)
    Q_PROPERTY(DeviceList* devices READ devices CONSTANT)
    Q_PROPERTY(SettingsPage* settings READ settings CONSTANT)
    Q_PROPERTY(Page page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(bool showIdentity READ showIdentity NOTIFY showIdentityChanged)
    Q_PROPERTY(QString revokeFingerprint READ revokeFingerprint NOTIFY revokeFingerprintChanged)
    Q_PROPERTY(QString controlFingerprint READ controlFingerprint NOTIFY controlFingerprintChanged)
    Q_PROPERTY(bool permissionAlertShown READ permissionAlertShown NOTIFY permissionErrorChanged)
    Q_PROPERTY(QString permissionAlertMessage READ permissionAlertMessage NOTIFY permissionErrorChanged)
    Q_PROPERTY(QImage pairingCode READ pairingCode NOTIFY pairingCodeChanged)
    Q_PROPERTY(QString trustProblem READ trustProblem NOTIFY trustProblemChanged)
    Q_PROPERTY(QString computerName READ computerName CONSTANT)

public:
    enum class Page { sharing, devices, settings };
    Q_ENUM(Page)

    // How often the tailnet is read again while the application is active.
    static constexpr std::chrono::seconds kTailnetRefreshInterval{30};

    struct Settings {
        HostSession::Settings host;
        std::chrono::milliseconds tailnetRefreshInterval = kTailnetRefreshInterval;
        // This computer's name for pairing codes and the Sharing page.
        QString computerName;
    };

    // Takes `secure`, made for the host with the host's keychain store, for
    // the host it creates. The services must outlive this object.
    HostView(SecureSession* secure, HostServices services, Settings settings, QObject* parent = nullptr);
    ~HostView() override;

    HostPermissions* permissions() const { return m_permissions; }
    HostSession* remote() const { return m_remote; }
    DiagnosticConnection* diagnostic() const { return m_diagnostic; }
    PairingDisplay* pairing() const { return m_pairing; }
    SharingPage* sharing() const { return m_sharing; }
    DeviceList* devices() const { return m_devices; }
    SettingsPage* settings() const { return m_settings; }

    Page page() const { return m_page; }
    void setPage(Page page);
    bool showIdentity() const;
    QString revokeFingerprint() const { return m_revokeFingerprint; }
    QString controlFingerprint() const { return m_controlFingerprint; }
    bool permissionAlertShown() const { return m_permissionError.has_value(); }
    // The failed save's description, or the fallback when there is none.
    QString permissionAlertMessage() const;
    // The QR code of the pairing code on show, 8 pixels a module; null when none is.
    QImage pairingCode() const { return m_pairingCode; }
    // Why this computer's identity could not be read, for the user; empty
    // once it was read.
    QString trustProblem() const { return m_trustProblem; }
    QString computerName() const { return m_computerName; }
    bool tailnetRefreshRunning() const { return m_tailnetRefresh.isActive(); }

    // Window lifecycle.
    // The first time the window shows: permissions, the displays, approved
    // devices, the tailnet, then the tailnet again every 30 seconds while
    // active. Later calls do nothing.
    Q_INVOKABLE void windowShown();
    // Reads this computer's identity and the approved devices again after
    // the first read failed (a keyring that was locked or not running).
    Q_INVOKABLE void readTrustAgain();
    // The application became active or inactive.
    Q_INVOKABLE void setApplicationActive(bool active);
    // The window goes away: sharing, the local listener and the capture stop.
    Q_INVOKABLE void windowClosed();

    // Toolbar and Sharing page.
    Q_INVOKABLE void toggleSharing();
    Q_INVOKABLE void refreshTailnet();
    Q_INVOKABLE void refreshDisplays();
    Q_INVOKABLE void startPreview();
    Q_INVOKABLE void stopPreview();
    // The connected device's control button: resume, stop, or ask to allow.
    Q_INVOKABLE void controlButtonPressed();
    Q_INVOKABLE void endSession();

    // Settings page.
    // Switching to automatic reads the tailnet; ignored while sharing runs or starts.
    Q_INVOKABLE void setAutomaticAddress(bool automatic);
    Q_INVOKABLE void setManualAddress(const QString& address);
    Q_INVOKABLE void startLocalListener();
    Q_INVOKABLE void stopLocalListener();

    // Pairing sheet and approval prompt.
    Q_INVOKABLE void openPairing();
    // Dismissing the sheet withdraws the code and sends a pairing device away.
    Q_INVOKABLE void closePairing();
    Q_INVOKABLE void refreshPairingCode();
    Q_INVOKABLE void approvePending(bool allowControl);
    Q_INVOKABLE void rejectPending();

    // Devices page and the prompts it opens.
    Q_INVOKABLE void setViewOnly(const QString& fingerprint);
    Q_INVOKABLE void copyFingerprint(const QString& fingerprint);
    Q_INVOKABLE void requestRevoke(const QString& fingerprint);
    Q_INVOKABLE void confirmRevoke();
    // Closing the revocation prompt, whatever was chosen.
    Q_INVOKABLE void dismissRevoke();
    Q_INVOKABLE void requestControl(const QString& fingerprint);
    Q_INVOKABLE void confirmControl();
    Q_INVOKABLE void dismissControl();
    Q_INVOKABLE void dismissPermissionError();

Q_SIGNALS:
    void pageChanged();
    void showIdentityChanged();
    void revokeFingerprintChanged();
    void controlFingerprintChanged();
    void permissionErrorChanged();
    void pairingCodeChanged();
    void trustProblemChanged();

private:
    // The first read of the identity, and each read again until one works.
    void readTrust();
    void changeAccess(const QString& fingerprint, DeviceAccess access);
    void screenRecordingChanged();
    void stopCaptureLater();
    void refreshControlStatusLater();
    void updatePairingCode();

    void setRevokeFingerprint(const QString& fingerprint);
    void setControlFingerprint(const QString& fingerprint);
    void setPermissionError(std::optional<QString> error);

    const QString m_computerName;
    // Children, so they go with this object.
    HostPermissions* m_permissions;
    HostSession* m_remote;
    DiagnosticConnection* m_diagnostic;
    PairingDisplay* m_pairing;
    SharingPage* m_sharing;
    DeviceList* m_devices;
    SettingsPage* m_settings;

    Page m_page = Page::sharing;
    QString m_revokeFingerprint;
    QString m_controlFingerprint;
    std::optional<QString> m_permissionError;
    QString m_trustProblem;
    QImage m_pairingCode;
    bool m_shown = false;
    bool m_applicationActive = true;
    QTimer m_tailnetRefresh;
};
