#pragma once

// The exit statuses of tessal-host that say starting it again would change
// nothing; the user unit names them in RestartPreventExitStatus= so that it
// does not restart the host on them. Any other failure exits with 1.
namespace ExitStatus {

// The session gave the host no desktop it can share: DISPLAY and
// WAYLAND_DISPLAY unset (a user service on a compositor that did not import
// them), or a Wayland desktop with no screen sharing Tessal can use.
// sysexits' EX_UNAVAILABLE.
inline constexpr int kNoDesktop = 69;
// Another Tessal Host of this user is running. sysexits' EX_TEMPFAIL: it may
// start once the other one has stopped.
inline constexpr int kAlreadyRunning = 75;

} // namespace ExitStatus
