#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

// A QR code (error correction level M, byte mode, the smallest version that
// holds the message) with the blank margin around it that cameras need. The
// terminal draws it in half blocks, the window as an image. A plain value.
class QrCode {
public:
    // Modules of blank margin around the code, as the QR standard asks for.
    static constexpr int kQuietZoneModules = 4;
    // One module becomes this many pixels square in the window's image.
    static constexpr int kImageModulePixels = 8;

    // Nothing when the message does not fit in a QR code.
    static std::optional<QrCode> encode(const QByteArray& message);

    // Modules per side, the quiet zone included.
    int side() const { return m_width + 2 * kQuietZoneModules; }
    // Whether the module at (row, column) is dark; the quiet zone and
    // anything outside the code are light.
    bool dark(int row, int column) const;
    // Black on white, `modulePixels` square per module, quiet zone included.
    QImage image(int modulePixels = kImageModulePixels) const;

private:
    QrCode(QByteArray modules, int width) : m_modules(std::move(modules)), m_width(width) {}

    // One byte per module, row by row; the lowest bit says dark.
    QByteArray m_modules;
    int m_width = 0;
};
