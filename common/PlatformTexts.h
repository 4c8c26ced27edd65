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
#else
// On X11 any program may post input once the server offers the XTest extension.
inline QString allowInput()
{
    return QStringLiteral("Allow input for Tessal Host on your computer. On Linux, the X server must offer the XTest "
                          "extension; on Windows, check desktop access.");
}
inline QString startCaptureFirst() { return QStringLiteral("Start screen capture on this computer before connecting"); }
#endif

} // namespace PlatformTexts
