#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

// Modules of blank margin around the code, as the QR standard asks for.
inline constexpr int kQrQuietZoneModules = 4;

// The QR code of `message` (error correction level M, byte mode) as lines of
// Unicode half blocks that a camera reads off a terminal: each character
// holds two rows of modules, the upper one in its top half. Dark modules are
// drawn ("█", "▀", "▄"), light ones are blank, and the quiet zone is included,
// so the lines must be shown dark on a light background. Nothing when the
// message does not fit in a QR code.
std::optional<QStringList> qrHalfBlocks(const QByteArray& message);
