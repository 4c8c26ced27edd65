#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

// The QR code of `message` (see QrCode) as lines of Unicode half blocks that
// a camera reads off a terminal: each character holds two rows of modules,
// the upper one in its top half. Dark modules are drawn ("█", "▀", "▄"),
// light ones are blank, and the quiet zone is included, so the lines must be
// shown dark on a light background. Nothing when the message does not fit in
// a QR code.
std::optional<QStringList> qrHalfBlocks(const QByteArray& message);
