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
#endif

} // namespace PlatformTexts
