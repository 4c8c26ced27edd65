#pragma once

#include <QColor>
#include <QObject>

// The few colours of the window's own that the palette has no role for
// (a state that is fine, a problem, a quiet line, the preview's frame),
// each in a light and a dark shade. The window says which from the palette
// it draws with.
//
// Main thread only; one per QML engine.
class WindowColors : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
    Q_PROPERTY(QColor positive READ positive NOTIFY changed)
    Q_PROPERTY(QColor negative READ negative NOTIFY changed)
    Q_PROPERTY(QColor quiet READ quiet NOTIFY changed)
    Q_PROPERTY(QColor screen READ screen NOTIFY changed)
    Q_PROPERTY(QColor screenText READ screenText NOTIFY changed)
    Q_PROPERTY(QColor dimmer READ dimmer NOTIFY changed)

public:
    using QObject::QObject;

    bool dark() const { return m_dark; }
    void setDark(bool dark);

    QColor positive() const { return m_dark ? QColor(0x57, 0xe3, 0x89) : QColor(0x1a, 0x7f, 0x37); }
    QColor negative() const { return m_dark ? QColor(0xff, 0x7b, 0x72) : QColor(0xb3, 0x26, 0x1e); }
    QColor quiet() const { return m_dark ? QColor(0xa0, 0xa0, 0xa6) : QColor(0x6a, 0x6a, 0x6e); }
    QColor screen() const { return m_dark ? QColor(0x12, 0x12, 0x14) : QColor(0x1e, 0x1e, 0x1e); }
    QColor screenText() const { return QColor(0xe0, 0xe0, 0xe0); }
    // Over the page while a sheet or a question is on top of it.
    QColor dimmer() const { return m_dark ? QColor(0, 0, 0, 0x99) : QColor(0, 0, 0, 0x66); }

Q_SIGNALS:
    void changed();

private:
    bool m_dark = false;
};
