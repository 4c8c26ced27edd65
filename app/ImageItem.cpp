/*
 * Paints an image at the place that placement() computes from the image's and the item's size.
 * Setters store, signal and request a repaint; painting follows later.
 */
#include "app/ImageItem.h"

#include <QPainter>

#include <cmath>

ImageItem::ImageItem(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
}

void ImageItem::setImage(const QImage& image)
{
    // Preview images are new frames each time: compare by identity, not pixels.
    if (image.cacheKey() == m_image.cacheKey())
        return;
    m_image = image;
    // An item without a size of its own takes the image's pixel size.
    setImplicitSize(image.width(), image.height());
    Q_EMIT imageChanged();
    update();
}

void ImageItem::setSmoothScaling(bool smooth)
{
    if (smooth == m_smooth)
        return;
    m_smooth = smooth;
    Q_EMIT smoothScalingChanged();
    update();
}

// With whole pixels, a 232-pixel square in 500 × 600 fits 2.15 times, becomes 464 and sits at (18,
// 68). A 300-pixel square in 140 × 140 is shrunk to a third, 100, at (20, 20).
QRectF ImageItem::placement(const QSize& image, const QSizeF& size, bool wholePixels)
{
    // Also keeps the divisions below from dividing by zero.
    if (image.isEmpty() || size.isEmpty())
        return {};
    double scale = std::min(size.width() / image.width(), size.height() / image.height());
    // Whole steps when enlarging; when shrinking, 1/n, so every module keeps the same size.
    if (wholePixels)
        scale = scale >= 1.0 ? std::floor(scale) : 1.0 / std::ceil(1.0 / scale);
    const QSizeF shown(image.width() * scale, image.height() * scale);
    QPointF corner((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2);
    if (wholePixels)
        corner = QPointF(std::round(corner.x()), std::round(corner.y()));
    return {corner, shown};
}

void ImageItem::paint(QPainter* painter)
{
    if (m_image.isNull())
        return;
    const QRectF target = placement(m_image.size(), size(), !m_smooth);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, m_smooth);
    painter->drawImage(target, m_image);
}
