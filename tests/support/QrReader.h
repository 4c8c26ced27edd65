#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

#include <zbar.h>

// The texts of every QR code zbar finds in the image, as a phone's camera
// would read them off the screen.
inline QList<QByteArray> readQrCodes(const QImage& picture)
{
    // zbar.h puts its C interface in a namespace of its own for C++.
    using namespace zbar;
    const QImage image = picture.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    for (int y = 0; y < image.height(); ++y)
        pixels.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width());
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* zimage = zbar_image_create();
    zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage, unsigned(image.width()), unsigned(image.height()));
    zbar_image_set_data(zimage, pixels.constData(), unsigned(pixels.size()), nullptr);
    QList<QByteArray> texts;
    if (zbar_scan_image(scanner, zimage) > 0) {
        for (const zbar_symbol_t* symbol = zbar_image_first_symbol(zimage); symbol;
             symbol = zbar_symbol_next(symbol))
            texts.append(QByteArray(zbar_symbol_get_data(symbol), int(zbar_symbol_get_data_length(symbol))));
    }
    zbar_image_destroy(zimage);
    zbar_image_scanner_destroy(scanner);
    return texts;
}
