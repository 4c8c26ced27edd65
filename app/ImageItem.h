#pragma once

#include <QImage>
#include <QQuickPaintedItem>

// Shows a QImage (the live preview, the pairing QR code) scaled to fit the
// item, centred, keeping its proportions. With `smooth` off the image is
// scaled by whole pixels, as a QR code's modules must stay square and sharp.
class ImageItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(bool smooth READ smoothScaling WRITE setSmoothScaling NOTIFY smoothScalingChanged)

public:
    explicit ImageItem(QQuickItem* parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage& image);
    bool smoothScaling() const { return m_smooth; }
    void setSmoothScaling(bool smooth);

    // Where the image lands in an item of `size`.
    static QRectF placement(const QSize& image, const QSizeF& size, bool wholePixels);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void imageChanged();
    void smoothScalingChanged();

private:
    QImage m_image;
    bool m_smooth = true;
};
