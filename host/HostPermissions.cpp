/*
 * Keeps the last answers of two platform services for the window to read. The kept values change
 * only in recheck(), and both request methods lead there, so a change in the system stays unseen
 * until one of the three is called.
 */
#include "host/HostPermissions.h"

#include "common/ObservableProperty.h"
#include "platform/AccessibilityTrust.h"
#include "platform/CaptureService.h"

HostPermissions::HostPermissions(CaptureService& capture, AccessibilityTrust& accessibility, QObject* parent)
    : QObject(parent), m_capture(capture), m_accessibility(accessibility)
{
}

void HostPermissions::recheck()
{
    assignObservable(this, m_screenRecordingAllowed, m_capture.screenRecordingAllowed(),
                     &HostPermissions::screenRecordingAllowedChanged);
    assignObservable(this, m_accessibilityAllowed, m_accessibility.isTrusted(),
                     &HostPermissions::accessibilityAllowedChanged);
}

// The system has nothing to ask the user: the request is the look itself.
void HostPermissions::requestScreenRecording()
{
    recheck();
}

void HostPermissions::requestAccessibility()
{
    recheck();
}

DesktopBackend HostPermissions::desktop() const
{
    // Asked of the capture service on each call, not kept like the two permissions.
    return m_capture.desktop();
}
