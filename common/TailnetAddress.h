#pragma once

#include <QStringView>

// Address rules shared by the listener, the video candidates and the device
// directory. Pure functions: no network access, no platform calls.

// True for an IPv4 address in 100.64.0.0/10 or an IPv6 address in
// fd7a:115c:a1e0::/48, in the usual dotted-decimal or colon-hexadecimal form.
bool isTailscaleAddress(QStringView text);

// True for exactly "127.0.0.1" or "::1", or for a Tailscale address.
bool isTailscaleOrLoopbackAddress(QStringView text);
