#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class HostPermissions;
class HostSession;

// One permission as the Settings page lists it.
struct PermissionRow {
    Q_GADGET
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(bool allowed MEMBER allowed)
    Q_PROPERTY(QString status MEMBER status)
    Q_PROPERTY(QString icon MEMBER icon)

public:
    QString title;
    QString text;
    bool allowed = false;
    // "Allowed" (green) or "Not allowed" (grey).
    QString status;
    QString icon;

    bool operator==(const PermissionRow&) const = default;
};

// What the Settings page shows beyond the model's own properties: the
// permission rows, whether the address mode may change, and the video
// diagnostics as texts. Each property notifies only when its value changed.
//
// Main thread only. Reads the host and the permissions, which outlive it.
class SettingsPage : public QObject {
    Q_OBJECT
    Q_PROPERTY(PermissionRow screenRecording READ screenRecording NOTIFY permissionsChanged)
    Q_PROPERTY(PermissionRow accessibility READ accessibility NOTIFY permissionsChanged)
    Q_PROPERTY(bool addressModeChangeable READ addressModeChangeable NOTIFY addressModeChangeableChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)
    // Why the last change of start at login failed; empty when it did not.
    Q_PROPERTY(QString startAtLoginError READ startAtLoginError NOTIFY startAtLoginChanged)
    // What else starts the host at login (an enabled user service); empty when nothing does.
    Q_PROPERTY(QString startAtLoginNote READ startAtLoginNote NOTIFY startAtLoginChanged)
    Q_PROPERTY(QString captureSize READ captureSize NOTIFY videoChanged)
    Q_PROPERTY(QString encodedFramesPerSecond READ encodedFramesPerSecond NOTIFY videoChanged)
    Q_PROPERTY(QString qualityLimit READ qualityLimit NOTIFY videoChanged)
    // What to do after changing access, in the desktop's words.
    Q_PROPERTY(QString permissionsNote READ permissionsNote CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QUrl supportPage READ supportPage CONSTANT)
    Q_PROPERTY(QUrl privacyPolicyPage READ privacyPolicyPage CONSTANT)
    Q_PROPERTY(QUrl supportMail READ supportMail CONSTANT)

public:
    SettingsPage(HostSession* remote, HostPermissions* permissions, QObject* parent = nullptr);

    static PermissionRow permissionRow(const QString& title, const QString& text, bool allowed);
    // The application's short version and, in parentheses, its build number.
    static QString versionText(const QString& version, const QString& build);

    PermissionRow screenRecording() const { return m_screenRecording; }
    PermissionRow accessibility() const { return m_accessibility; }
    // The address mode cannot change while sharing runs or starts.
    bool addressModeChangeable() const { return m_addressModeChangeable; }
    bool startAtLogin() const { return m_startAtLogin; }
    QString startAtLoginError() const { return m_startAtLoginError; }
    QString startAtLoginNote() const { return m_startAtLoginNote; }
    // Starts the host, sharing, when the user logs in; or no longer.
    Q_INVOKABLE void setStartAtLogin(bool enabled);
    // "1920 × 1080", or "None" while nothing is captured.
    QString captureSize() const { return m_captureSize; }
    QString encodedFramesPerSecond() const { return m_encodedFramesPerSecond; }
    // The video's quality limitation, "Unknown" when the sender does not tell.
    QString qualityLimit() const { return m_qualityLimit; }
    // "Version", the short version and the build number, set when the host is built.
    QString permissionsNote() const;
    static QString version();
    // The support addresses, set when the host is built.
    static QUrl supportPage();
    static QUrl privacyPolicyPage();
    // A mailto: address.
    static QUrl supportMail();

Q_SIGNALS:
    void permissionsChanged();
    void addressModeChangeableChanged();
    void startAtLoginChanged();
    void videoChanged();

private:
    void updatePermissions();
    void updateAddressMode();
    void updateVideo();

    HostSession* m_remote;
    HostPermissions* m_permissions;
    PermissionRow m_screenRecording;
    PermissionRow m_accessibility;
    bool m_addressModeChangeable = false;
    bool m_startAtLogin = false;
    QString m_startAtLoginError;
    QString m_startAtLoginNote;
    QString m_captureSize;
    QString m_encodedFramesPerSecond;
    QString m_qualityLimit;
};
