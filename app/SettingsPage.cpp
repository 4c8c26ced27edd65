/*
 * Prepares the texts and flags of the settings page from the permissions, the session, the preview
 * and the media session. Signals from these lead to three update methods, which compare fresh
 * values with the stored ones and notify only on a difference; the constructor runs each once for
 * the first values. Starting at login has no such signal and is read at construction and again in
 * setStartAtLogin. The version and contact details are fixed when the program is built.
 */
#include "app/SettingsPage.h"

#include "common/ObservableProperty.h"
#include "common/PlatformTexts.h"
#include "host/HostPermissions.h"
#include "host/HostSession.h"
#include "media/MediaSession.h"
#include "media/ScreenPreview.h"
#include "platform/StartAtLogin.h"
#include "session/SecureSession.h"

// Nothing here listens for changes to the login entry, so one made elsewhere shows up only when
// setStartAtLogin next runs.
SettingsPage::SettingsPage(HostSession* remote, HostPermissions* permissions, QObject* parent)
    : QObject(parent)
    , m_remote(remote)
    , m_permissions(permissions)
    , m_startAtLogin(remote->startAtLogin().isEnabled())
    , m_startAtLoginNote(remote->startAtLogin().otherStart())
{
    connect(permissions, &HostPermissions::screenRecordingAllowedChanged, this, &SettingsPage::updatePermissions);
    connect(permissions, &HostPermissions::accessibilityAllowedChanged, this, &SettingsPage::updatePermissions);
    // The address mode depends on both listening and starting, so either change recomputes it.
    connect(remote->secure(), &SecureSession::listeningChanged, this, &SettingsPage::updateAddressMode);
    connect(remote, &HostSession::isStartingChanged, this, &SettingsPage::updateAddressMode);
    connect(remote->preview(), &ScreenPreview::captureWidthChanged, this, &SettingsPage::updateVideo);
    connect(remote->preview(), &ScreenPreview::captureHeightChanged, this, &SettingsPage::updateVideo);
    connect(remote->media(), &MediaSession::encodedFramesPerSecondChanged, this, &SettingsPage::updateVideo);
    connect(remote->media(), &MediaSession::qualityLimitationChanged, this, &SettingsPage::updateVideo);
    updatePermissions();
    updateAddressMode();
    updateVideo();
}

PermissionRow SettingsPage::permissionRow(const QString& title, const QString& text, bool allowed)
{
    // The values are positional and must follow the order PermissionRow expects: title, text,
    // flag, status text, icon name.
    return {title, text, allowed, allowed ? QStringLiteral("Allowed") : QStringLiteral("Not allowed"),
            allowed ? QStringLiteral("emblem-ok-symbolic") : QStringLiteral("radio-symbolic")};
}

QString SettingsPage::versionText(const QString& version, const QString& build)
{
    // Version "1.2" and build "34" give "Version 1.2 (34)". Passing both to one arg call replaces
    // them in a single pass, so a "%2" inside the version would not be filled in.
    return QStringLiteral("Version %1 (%2)").arg(version, build);
}

void SettingsPage::setStartAtLogin(bool enabled)
{
    const Result<void> changed = m_remote->startAtLogin().setEnabled(enabled);
    // Read back after the attempt instead of assuming it worked: if enabling fails and the entry
    // stays off, this is false whatever was asked. The new error text still differs from an empty
    // one, so the page is notified.
    const bool now = m_remote->startAtLogin().isEnabled();
    const QString error = changed.ok() ? QString() : changed.error().description();
    const QString note = m_remote->startAtLogin().otherStart();
    if (now == m_startAtLogin && error == m_startAtLoginError && note == m_startAtLoginNote)
        return;
    m_startAtLogin = now;
    m_startAtLoginError = error;
    m_startAtLoginNote = note;
    Q_EMIT startAtLoginChanged();
}

QString SettingsPage::permissionsNote() const
{
    return PlatformTexts::permissionsNote(m_permissions->desktop());
}

QString SettingsPage::version()
{
    // QStringLiteral accepts only a literal, so the build must define these macros as quoted
    // strings.
    return versionText(QStringLiteral(TESSAL_VERSION), QStringLiteral(TESSAL_BUILD_NUMBER));
}

QUrl SettingsPage::supportPage()
{
    return QUrl(QStringLiteral(TESSAL_SUPPORT_PAGE));
}

QUrl SettingsPage::privacyPolicyPage()
{
    return QUrl(QStringLiteral(TESSAL_PRIVACY_POLICY_PAGE));
}

QUrl SettingsPage::supportMail()
{
    // The scheme is added here, so the macro must hold the bare address.
    return QUrl(QStringLiteral("mailto:") + QStringLiteral(TESSAL_SUPPORT_MAIL));
}

void SettingsPage::updatePermissions()
{
    const PermissionRow screen = permissionRow(PlatformTexts::screenAccessTitle(),
                                               QStringLiteral("Share and preview this display."),
                                               m_permissions->screenRecordingAllowed());
    const PermissionRow input = permissionRow(PlatformTexts::inputAccessTitle(), PlatformTexts::inputAccessDescription(),
                                              m_permissions->accessibilityAllowed());
    // Both rows share one signal, so a change in either announces both.
    if (screen == m_screenRecording && input == m_accessibility)
        return;
    m_screenRecording = screen;
    m_accessibility = input;
    Q_EMIT permissionsChanged();
}

void SettingsPage::updateAddressMode()
{
    // Changeable only while the host is neither listening nor starting.
    // HostView::setAutomaticAddress checks this same value before it switches the mode.
    assignObservable(this, m_addressModeChangeable, !m_remote->secure()->listening() && !m_remote->isStarting(),
                     &SettingsPage::addressModeChangeableChanged);
}

void SettingsPage::updateVideo()
{
    const ScreenPreview* preview = m_remote->preview();
    // Both sides must be positive: 1920 and 1080 give "1920 × 1080", while 1920 and 0 give "None"
    // rather than half a size.
    const QString size = preview->captureWidth() > 0 && preview->captureHeight() > 0
        ? QStringLiteral("%1 × %2").arg(preview->captureWidth()).arg(preview->captureHeight())
        : QStringLiteral("None");
    // Rounded to one decimal before the comparison, so a move from 29.97 to 30.01 stays "30.0" and
    // does not by itself notify the page.
    const QString rate = QString::number(m_remote->media()->encodedFramesPerSecond(), 'f', 1);
    const QString limit = m_remote->media()->qualityLimitation().value_or(QStringLiteral("Unknown"));
    if (size == m_captureSize && rate == m_encodedFramesPerSecond && limit == m_qualityLimit)
        return;
    m_captureSize = size;
    m_encodedFramesPerSecond = rate;
    m_qualityLimit = limit;
    Q_EMIT videoChanged();
}
