#pragma once

#include <QString>

// The status texts that tell a window's user what to click, said the
// terminal's way: the command to type, or what the host does by itself
// (it asks Tailscale again on its own). Every other text is unchanged.
QString terminalWording(const QString& text);
