/*
 * Builds the platform-dependent sentences as inline functions that return a QString and keep no
 * state, so they can be called in any order. The preprocessor compiles one of two sets, for macOS
 * or for other systems, under the same names, so call sites need no platform checks of their own.
 * Only sharingWaitsForAnswer lacks a macOS counterpart. Where the wording also depends on the
 * running desktop, the caller passes a DesktopBackend: the macOS set ignores it, the other set
 * switches on it at run time.
 */
#pragma once

#include "common/DesktopBackend.h"

#include <QString>

// The user-facing texts that name the platform, in one place: the other
// texts are the same everywhere, these say what is true on the system the
// host was built for, and those about access on the desktop it runs on.
namespace PlatformTexts {

#if defined(Q_OS_MACOS)
// The parameter has no name because the macOS wording does not depend on it. It stays in the
// signature so that a call with a backend compiles for both platforms; a new text that varies by
// desktop needs the same parameter here.
inline QString allowInput(DesktopBackend)
{
    return QStringLiteral(
        "Allow input for Tessal Host on your computer. On a Mac, enable Accessibility; on Windows, check desktop access.");
}
inline QString startCaptureFirst() { return QStringLiteral("Start screen capture on the Mac before connecting"); }
inline QString unnamedComputer() { return QStringLiteral("Your Mac"); }
inline QString sessionEndedHere() { return QStringLiteral("Session ended on Mac"); }
inline QString noApprovedDevicesHint()
{
    // The sentence follows the order of events: sharing has to run before a device can connect,
    // and a new device's request for approval then comes up on this machine.
    return QStringLiteral(
        "Start sharing, then connect from your device. A new device needs your approval on this Mac.");
}
inline QString trustUnreadableHint() { return QStringLiteral("Unlock your keychain, then try again."); }
inline QString tailscaleNotInstalled() { return QStringLiteral("Install Tailscale on this Mac to find your devices."); }
inline QString tailnetMissingThisComputer() { return QStringLiteral("Tailscale did not report this Mac. Try Refresh."); }
inline QString tailscaleGuiFailed()
{
    // The curly apostrophe is not ASCII. QStringLiteral makes a UTF-16 literal, which keeps it
    // intact as long as this file is saved and compiled as UTF-8.
    return QStringLiteral(
        "Tailscale couldn’t provide device information. Open Tailscale, reopen Tessal Host from Finder, then try Refresh.");
}
inline QString inputDisabledHere() { return QStringLiteral("View only: remote input is disabled on this Mac."); }
inline QString inputBlocked(DesktopBackend) { return QStringLiteral("macOS is blocking input. Check Accessibility for this running host."); }
// The spaces around the inserted word belong to the literals, so kind comes without its own:
// "click" gives "Posted click to macOS". An empty kind would leave two spaces in a row.
inline QString inputPosted(const QString& kind) { return QStringLiteral("Posted ") + kind + QStringLiteral(" to macOS"); }
// Says "Requested" rather than "Opened": the text claims that the request went out, not that the
// overview appeared. The failure has its own text below.
inline QString showWindowsRequested() { return QStringLiteral("Requested Mission Control"); }
inline QString showWindowsFailed() { return QStringLiteral("macOS could not open Mission Control."); }
inline QString keyboardShortcutFailed() { return QStringLiteral("macOS could not create the keyboard shortcut."); }
inline QString desktopShortcutFailed() { return QStringLiteral("macOS could not create the desktop shortcut."); }
// The chord is spelled out in the text, so this text and the next one have to change together with
// the keys that are posted. The other platform set names a different chord.
inline QString previousDesktopPosted() { return QStringLiteral("Posted Control-Left for previous desktop"); }
inline QString nextDesktopPosted() { return QStringLiteral("Posted Control-Right for next desktop"); }
inline QString terminalNotFound() { return QStringLiteral("macOS could not find the default terminal app."); }
// The name is inserted as given, without quotes: "Calculator" gives "macOS could not open
// Calculator." A name that already ends in a full stop would show two.
inline QString applicationNotOpened(const QString& name) { return QStringLiteral("macOS could not open ") + name + u'.'; }
inline QString allowCaptureThenReload(DesktopBackend)
{
    return QStringLiteral("Allow Screen Recording in System Settings, then reload the displays.");
}
inline QString capturePermissionRequired(DesktopBackend)
{
    return QStringLiteral("Screen Recording permission is required. Check System Settings and restart Tessal if needed.");
}
inline QString thisComputer() { return QStringLiteral("This Mac"); }
inline QString screenAccessTitle() { return QStringLiteral("Screen Recording"); }
inline QString inputAccessTitle() { return QStringLiteral("Accessibility"); }
inline QString screenAccessLetsShare(DesktopBackend) { return QStringLiteral("Screen Recording lets Tessal share this display."); }
inline QString inputAccessLetsControl(DesktopBackend)
{
    return QStringLiteral("Accessibility lets approved devices use the pointer and keyboard.");
}
inline QString enableScreenAccessToPreview(DesktopBackend)
{
    return QStringLiteral("Enable Screen Recording to preview and share this Mac.");
}
inline QString inputAccessDescription()
{
    return QStringLiteral("Use the Mac pointer and keyboard from an approved device.");
}
inline QString permissionsNote(DesktopBackend)
{
    // macOS ties a privacy grant to the app's code signature, so a differently signed build counts
    // as another app; hence "this signed copy". A running process may also keep seeing the old
    // state until it is started again.
    return QStringLiteral("After granting access, quit and reopen this signed copy of Tessal if the status has not updated.");
}
inline QString screenAccessUnavailable() { return QStringLiteral("Screen Recording permission unavailable"); }
inline QString findDevicesHint() { return QStringLiteral("Find devices in Tailscale and manage access to this Mac."); }
inline QString noOtherDevices()
{
    return QStringLiteral("No other devices are visible to this Mac. Check the selected tailnet on both devices.");
}
inline QString listeningAddressLabel() { return QStringLiteral("Mac address"); }
inline QString allowControlMessage()
{
    // The compiler joins the two adjacent literals without adding anything, so the space after
    // "stop" at the end of the first piece has to stay, or the words run together.
    return QStringLiteral("This device can use your Mac's pointer and keyboard on future connections. You can stop "
                          "control during a session or change its permission in Devices.");
}
// System Settings has a pane for each permission.
inline constexpr bool kHasPermissionPanes = true;
#else
// On X11 any program may post input once the server offers the XTest extension;
// on GNOME once mutter's RemoteDesktop offers a keyboard and a pointer; on a
// wlroots compositor once it offers virtual pointers and keyboards.
inline QString allowInput(DesktopBackend desktop)
{
    // The x11 case leaves the switch and takes the sentence after it, while the other backends
    // return inside. For example, portal returns the text about the desktop portal and never
    // reaches the last return. There is no default label, so a compiler that checks enum switches
    // can point out a backend added later.
    switch (desktop) {
    case DesktopBackend::x11:
        break;
    case DesktopBackend::gnomeWayland:
        return QStringLiteral("Allow input for Tessal Host on your computer. On GNOME, the desktop must offer its remote "
                              "desktop service; on Windows, check desktop access.");
    case DesktopBackend::wlroots:
        return QStringLiteral("Allow input for Tessal Host on your computer. On a wlroots desktop, the compositor must "
                              "offer a virtual pointer and keyboard; on Windows, check desktop access.");
    // The portal is an interface shared by several desktops, so this text gives KDE Plasma as an
    // example, where the GNOME text can name its desktop outright.
    case DesktopBackend::portal:
        return QStringLiteral("Allow input for Tessal Host on your computer. Through the desktop portal (as on KDE "
                              "Plasma), the portal must offer remote control of the pointer and keyboard; on Windows, "
                              "check desktop access.");
    }
    // Serves x11 and also a value that matches no case. Without a return here, such a value would
    // run off the end of the function, which is undefined behaviour.
    return QStringLiteral("Allow input for Tessal Host on your computer. On Linux, the X server must offer the XTest "
                          "extension; on Windows, check desktop access.");
}
inline QString startCaptureFirst() { return QStringLiteral("Start screen capture on this computer before connecting"); }
// The desktop portal may ask the person at the computer before it shares the screen.
inline QString sharingWaitsForAnswer()
{
    // Takes no backend, so the caller has to decide when a portal question is pending. Code that
    // is also compiled for macOS must guard its use of this function, because the name does not
    // exist there.
    return QStringLiteral("Sharing waits for your answer on this computer: allow Tessal Host to share the screen.");
}
inline QString unnamedComputer() { return QStringLiteral("Your computer"); }
inline QString sessionEndedHere() { return QStringLiteral("Session ended on this computer"); }
inline QString noApprovedDevicesHint()
{
    return QStringLiteral(
        "Start sharing, then connect from your device. A new device needs your approval on this computer.");
}
// Where this computer's identity lives: the desktop's Secret Service keyring.
inline QString trustUnreadableHint()
{
    // The hint in brackets matters on minimal sessions, such as a bare compositor, where no
    // keyring service may be running and there is nothing to unlock yet.
    return QStringLiteral("Unlock your keyring (or start one, such as GNOME Keyring), then try again.");
}
inline QString tailscaleNotInstalled() { return QStringLiteral("Install Tailscale on this computer to find your devices."); }
inline QString tailnetMissingThisComputer() { return QStringLiteral("Tailscale did not report this computer. Try Refresh."); }
// There is no Finder: the host is started again from the application menu or the terminal.
inline QString tailscaleGuiFailed()
{
    return QStringLiteral(
        "Tailscale couldn’t provide device information. Open Tailscale, start Tessal Host again, then try Refresh.");
}
inline QString inputDisabledHere() { return QStringLiteral("View only: remote input is disabled on this computer."); }
// Input is posted through XTEST (mutter's RemoteDesktop): without it nothing reaches the desktop.
inline QString inputBlocked(DesktopBackend desktop)
{
    // Same shape as allowInput: x11 drops to the last return, the others answer here. Each
    // sentence names the part of that desktop which has to accept the input, so the person knows
    // where to look.
    switch (desktop) {
    case DesktopBackend::x11:
        break;
    case DesktopBackend::gnomeWayland:
        return QStringLiteral("GNOME is blocking input. Check that its remote desktop service offers a pointer and keyboard.");
    // Virtual pointers and virtual keyboards are separate Wayland protocols, and a compositor may
    // offer one without the other, so the text asks to check both.
    case DesktopBackend::wlroots:
        return QStringLiteral("The compositor is blocking input. Check that it offers a virtual pointer and keyboard.");
    case DesktopBackend::portal:
        return QStringLiteral("The desktop portal is blocking input. Check that it offers remote control of the pointer "
                              "and keyboard.");
    }
    return QStringLiteral("The X server is blocking input. Check that it offers the XTEST extension.");
}
// No backend is passed, so "the desktop" has to hold for all of them. With kind "scroll" the
// result is "Posted scroll to the desktop", which reports the sending and not its effect.
inline QString inputPosted(const QString& kind) { return QStringLiteral("Posted ") + kind + QStringLiteral(" to the desktop"); }
// The Super key opens the desktop's overview of all windows.
inline QString showWindowsRequested() { return QStringLiteral("Requested the window overview"); }
inline QString showWindowsFailed() { return QStringLiteral("The desktop could not open the window overview."); }
inline QString keyboardShortcutFailed() { return QStringLiteral("The desktop could not create the keyboard shortcut."); }
inline QString desktopShortcutFailed() { return QStringLiteral("The desktop could not create the desktop shortcut."); }
// Linux desktops switch workspaces on Control+Alt and an arrow: the text names the chord posted.
inline QString previousDesktopPosted() { return QStringLiteral("Posted Control-Alt-Left for previous desktop"); }
inline QString nextDesktopPosted() { return QStringLiteral("Posted Control-Alt-Right for next desktop"); }
inline QString terminalNotFound() { return QStringLiteral("The desktop could not find the default terminal app."); }
inline QString applicationNotOpened(const QString& name)
{
    // The full stop is a UTF-16 character, so it is appended as text without a conversion from a
    // plain char. An empty name would leave a space before it.
    return QStringLiteral("The desktop could not open ") + name + u'.';
}
// Capture is allowed when the X display can be reached and read (when
// mutter's ScreenCast makes a session).
inline QString allowCaptureThenReload(DesktopBackend desktop)
{
    // Each variant puts access first and the reload second, since a reload without access would
    // meet the same refusal again.
    switch (desktop) {
    case DesktopBackend::x11:
        break;
    case DesktopBackend::gnomeWayland:
        return QStringLiteral("Let Tessal use GNOME's screen sharing service, then reload the displays.");
    case DesktopBackend::wlroots:
        return QStringLiteral("Let Tessal use the compositor's screen copying (wlr-screencopy), then reload the displays.");
    // With the portal, access comes from answering a prompt rather than from a setting, so the
    // text refers to the moment when the portal asks.
    case DesktopBackend::portal:
        return QStringLiteral("Let Tessal share the screen when the desktop portal asks, then reload the displays.");
    }
    return QStringLiteral("Make the X display readable for Tessal, then reload the displays.");
}
inline QString capturePermissionRequired(DesktopBackend desktop)
{
    switch (desktop) {
    case DesktopBackend::x11:
        break;
    case DesktopBackend::gnomeWayland:
        return QStringLiteral("GNOME's screen sharing service is required. Check the Wayland session and restart Tessal "
                              "if needed.");
    case DesktopBackend::wlroots:
        return QStringLiteral("The compositor's screen copying (wlr-screencopy) is required. Check the Wayland session "
                              "and restart Tessal if needed.");
    // Two programs have to run here: the common portal service and the desktop's own
    // implementation behind it. The text names both, since either one missing stops screen
    // sharing.
    case DesktopBackend::portal:
        return QStringLiteral("The desktop portal's screen sharing is required. Check that xdg-desktop-portal and your "
                              "desktop's portal (on KDE Plasma, xdg-desktop-portal-kde) run, and restart Tessal if "
                              "needed.");
    }
    // DISPLAY is an environment variable that a process receives when it starts. Correcting it
    // elsewhere does not reach a running program, hence the advice to restart.
    return QStringLiteral("A readable X display is required. Check DISPLAY and restart Tessal if needed.");
}
// The host's own words for what the desktop offers: a readable X display
// (GNOME's screen sharing service) stands for screen recording, the XTEST
// extension (GNOME's remote desktop service) for accessibility.
inline QString thisComputer() { return QStringLiteral("This computer"); }
// The titles take no backend, so they use neutral words that fit an X display as well as a Wayland
// service; the sentences below supply the detail.
inline QString screenAccessTitle() { return QStringLiteral("Display access"); }
inline QString inputAccessTitle() { return QStringLiteral("Remote input"); }
inline QString screenAccessLetsShare(DesktopBackend desktop)
{
    switch (desktop) {
    case DesktopBackend::x11:
        break;
    case DesktopBackend::gnomeWayland:
        return QStringLiteral("GNOME's screen sharing service lets Tessal share this display.");
    case DesktopBackend::wlroots:
        return QStringLiteral("The compositor's screen copying lets Tessal share this display.");
    case DesktopBackend::portal:
        return QStringLiteral("The desktop portal's screen sharing lets Tessal share this display.");
    }
    // "X display" means the X server's display, while "this display" means the screen being
    // shared.
    return QStringLiteral("A readable X display lets Tessal share this display.");
}
inline QString inputAccessLetsControl(DesktopBackend desktop)
{
    // All four variants say "approved devices", so that none of them suggests that desktop access
    // alone lets a device control the computer. Keep those words in a new variant.
    switch (desktop) {
    case DesktopBackend::x11:
        break;
    case DesktopBackend::gnomeWayland:
        return QStringLiteral("GNOME's remote desktop service lets approved devices use the pointer and keyboard.");
    case DesktopBackend::wlroots:
        return QStringLiteral("The compositor's virtual pointer and keyboard let approved devices use the pointer and "
                              "keyboard.");
    case DesktopBackend::portal:
        return QStringLiteral("The desktop portal's remote desktop lets approved devices use the pointer and keyboard.");
    }
    return QStringLiteral("The XTEST extension lets approved devices use the pointer and keyboard.");
}
inline QString enableScreenAccessToPreview(DesktopBackend desktop)
{
    // The advice follows what the person can change on each desktop. Screen copying is built into
    // a wlroots compositor, so the text suggests one that offers it, while a missing portal
    // implementation can be installed.
    switch (desktop) {
    case DesktopBackend::x11:
        break;
    case DesktopBackend::gnomeWayland:
        return QStringLiteral("Make GNOME's screen sharing service available to preview and share this computer.");
    case DesktopBackend::wlroots:
        return QStringLiteral("Use a compositor that offers screen copying to preview and share this computer.");
    case DesktopBackend::portal:
        return QStringLiteral("Install your desktop's portal (on KDE Plasma, xdg-desktop-portal-kde) to preview and "
                              "share this computer.");
    }
    return QStringLiteral("Make the X display readable to preview and share this computer.");
}
inline QString inputAccessDescription()
{
    return QStringLiteral("Use this computer's pointer and keyboard from an approved device.");
}
inline QString permissionsNote(DesktopBackend desktop)
{
    // The reverse of the other switches: x11 returns inside, and the other three backends share
    // the sentence at the end. With wlroots, for example, control falls through to portal's break
    // and reaches the desktop session text. A value that matches no case gets that text too, not
    // the X11 one.
    switch (desktop) {
    case DesktopBackend::x11:
        return QStringLiteral("After changing access to the X display, refresh the status, or quit and reopen Tessal if it "
                          "has not updated.");
    case DesktopBackend::gnomeWayland:
    case DesktopBackend::wlroots:
    case DesktopBackend::portal:
        break;
    }
    return QStringLiteral("After changing the desktop session, refresh the status, or quit and reopen Tessal if it has "
                              "not updated.");
}
inline QString screenAccessUnavailable() { return QStringLiteral("Display access unavailable"); }
inline QString findDevicesHint()
{
    return QStringLiteral("Find devices in Tailscale and manage access to this computer.");
}
inline QString noOtherDevices()
{
    return QStringLiteral(
        "No other devices are visible to this computer. Check the selected tailnet on both devices.");
}
inline QString listeningAddressLabel() { return QStringLiteral("This computer's address"); }
inline QString allowControlMessage()
{
    // The wording covers both how long the permission lasts and how to withdraw it, so it has to
    // be checked when either behaviour changes. The space after "can" joins the two literals.
    return QStringLiteral("This device can use this computer's pointer and keyboard on future connections. You can "
                          "stop control during a session or change its permission in Devices.");
}
// Nobody grants either permission in a settings pane on X11: there is nothing to open.
inline constexpr bool kHasPermissionPanes = false;
#endif

} // namespace PlatformTexts
