#pragma once

#include "common/DesktopBackend.h"

#include <QObject>

class AccessibilityTrust;
class CaptureService;

// The last known state of the two permissions the host depends on, for the
// window: whether the screen can be captured and whether input can be posted
// for a remote user. On X11 nobody grants either: the screen is readable when
// the X server can be reached and read, and input can be posted when the
// server offers XTest; on GNOME when mutter's ScreenCast and RemoteDesktop
// answer. So a request can only look again; there is no system
// prompt and no settings pane to open.
//
// Main thread only. Uses the platform services it is given, which must outlive it.
class HostPermissions : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool screenRecordingAllowed READ screenRecordingAllowed NOTIFY screenRecordingAllowedChanged)
    Q_PROPERTY(bool accessibilityAllowed READ accessibilityAllowed NOTIFY accessibilityAllowedChanged)

public:
    HostPermissions(CaptureService& capture, AccessibilityTrust& accessibility, QObject* parent = nullptr);

    // Both false until the first recheck, whatever the system's state.
    bool screenRecordingAllowed() const { return m_screenRecordingAllowed; }
    bool accessibilityAllowed() const { return m_accessibilityAllowed; }
    // The desktop both permissions are asked of, for the words that name them.
    DesktopBackend desktop() const;

    Q_INVOKABLE void recheck();
    Q_INVOKABLE void requestScreenRecording();
    Q_INVOKABLE void requestAccessibility();

Q_SIGNALS:
    void screenRecordingAllowedChanged();
    void accessibilityAllowedChanged();

private:
    CaptureService& m_capture;
    AccessibilityTrust& m_accessibility;
    bool m_screenRecordingAllowed = false;
    bool m_accessibilityAllowed = false;
};
