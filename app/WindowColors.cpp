#include "app/WindowColors.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace {

// A window colour darker than this is a dark palette.
constexpr int kDarkLightness = 128;

} // namespace

WindowColors::WindowColors(QObject* parent)
    : QObject(parent)
{
    qApp->installEventFilter(this);
    follow();
}

bool WindowColors::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        follow();
    return QObject::eventFilter(watched, event);
}

void WindowColors::follow()
{
    const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < kDarkLightness;
    if (dark == m_dark)
        return;
    m_dark = dark;
    Q_EMIT changed();
}
