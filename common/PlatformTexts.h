#pragma once

#include <QString>

// The user-facing texts that name the platform, in one place: the other
// texts are the same everywhere, these say what is true on the system the
// host was built for.
namespace PlatformTexts {

#if defined(Q_OS_MACOS)
inline QString allowInput()
{
    return QStringLiteral(
        "Allow input for Tessal Host on your computer. On a Mac, enable Accessibility; on Windows, check desktop access.");
}
inline QString startCaptureFirst() { return QStringLiteral("Start screen capture on the Mac before connecting"); }
inline QString unnamedComputer() { return QStringLiteral("Your Mac"); }
inline QString sessionEndedHere() { return QStringLiteral("Session ended on Mac"); }
inline QString noApprovedDevicesHint()
{
    return QStringLiteral(
        "Start sharing, then connect from your device. A new device needs your approval on this Mac.");
}
inline QString tailscaleNotInstalled() { return QStringLiteral("Install Tailscale on this Mac to find your devices."); }
inline QString tailnetMissingThisComputer() { return QStringLiteral("Tailscale did not report this Mac. Try Refresh."); }
inline QString inputDisabledHere() { return QStringLiteral("View only: remote input is disabled on this Mac."); }
inline QString inputBlocked() { return QStringLiteral("macOS is blocking input. Check Accessibility for this running host."); }
inline QString inputPosted(const QString& kind) { return QStringLiteral("Posted ") + kind + QStringLiteral(" to macOS"); }
inline QString showWindowsRequested() { return QStringLiteral("Requested Mission Control"); }
inline QString showWindowsFailed() { return QStringLiteral("macOS could not open Mission Control."); }
inline QString keyboardShortcutFailed() { return QStringLiteral("macOS could not create the keyboard shortcut."); }
inline QString desktopShortcutFailed() { return QStringLiteral("macOS could not create the desktop shortcut."); }
inline QString terminalNotFound() { return QStringLiteral("macOS could not find the default terminal app."); }
inline QString applicationNotOpened(const QString& name) { return QStringLiteral("macOS could not open ") + name + u'.'; }
inline QString allowCaptureThenReload()
{
    return QStringLiteral("Allow Screen Recording in System Settings, then reload the displays.");
}
inline QString capturePermissionRequired()
{
    return QStringLiteral("Screen Recording permission is required. Check System Settings and restart Tessal if needed.");
}
#else
// On X11 any program may post input once the server offers the XTest extension.
inline QString allowInput()
{
    return QStringLiteral("Allow input for Tessal Host on your computer. On Linux, the X server must offer the XTest "
                          "extension; on Windows, check desktop access.");
}
inline QString startCaptureFirst() { return QStringLiteral("Start screen capture on this computer before connecting"); }
inline QString unnamedComputer() { return QStringLiteral("Your computer"); }
inline QString sessionEndedHere() { return QStringLiteral("Session ended on this computer"); }
inline QString noApprovedDevicesHint()
{
    return QStringLiteral(
        "Start sharing, then connect from your device. A new device needs your approval on this computer.");
}
inline QString tailscaleNotInstalled() { return QStringLiteral("Install Tailscale on this computer to find your devices."); }
inline QString tailnetMissingThisComputer() { return QStringLiteral("Tailscale did not report this computer. Try Refresh."); }
inline QString inputDisabledHere() { return QStringLiteral("View only: remote input is disabled on this computer."); }
// Input is posted through XTEST: without it nothing reaches the desktop.
inline QString inputBlocked()
{
    return QStringLiteral("The X server is blocking input. Check that it offers the XTEST extension.");
}
inline QString inputPosted(const QString& kind) { return QStringLiteral("Posted ") + kind + QStringLiteral(" to the desktop"); }
// The Super key opens the desktop's overview of all windows.
inline QString showWindowsRequested() { return QStringLiteral("Requested the window overview"); }
inline QString showWindowsFailed() { return QStringLiteral("The desktop could not open the window overview."); }
inline QString keyboardShortcutFailed() { return QStringLiteral("The desktop could not create the keyboard shortcut."); }
inline QString desktopShortcutFailed() { return QStringLiteral("The desktop could not create the desktop shortcut."); }
inline QString terminalNotFound() { return QStringLiteral("The desktop could not find the default terminal app."); }
inline QString applicationNotOpened(const QString& name)
{
    return QStringLiteral("The desktop could not open ") + name + u'.';
}
// Capture is allowed when the X display can be reached and read.
inline QString allowCaptureThenReload()
{
    return QStringLiteral("Make the X display readable for Tessal, then reload the displays.");
}
inline QString capturePermissionRequired()
{
    return QStringLiteral("A readable X display is required. Check DISPLAY and restart Tessal if needed.");
}
#endif

} // namespace PlatformTexts
