/*
 * Sets the application's palette from the desktop's colour scheme, once at construction and again
 * whenever the preference reports a change. The platform's palette is saved before the first
 * change; it serves every scheme other than dark and is put back on destruction.
 */
#include "app/WindowPalette.h"

#include <QGuiApplication>

WindowPalette::WindowPalette(ColorSchemePreference& preference, QObject* parent)
    : QObject(parent)
    , m_preference(preference)
    , m_platform(QGuiApplication::palette())
{
    preference.setChangeHandler([this](ColorSchemePreference::Scheme scheme) { apply(scheme); });
    apply(preference.scheme());
}

WindowPalette::~WindowPalette()
{
    // The handler holds a plain pointer to this object and the preference lives longer, so it is
    // cleared before anything else.
    m_preference.setChangeHandler({});
    QGuiApplication::setPalette(m_platform);
}

QPalette WindowPalette::darkPalette()
{
    // Close to the dark variants of the common desktop themes, with the
    // contrast of Fusion's light palette.
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1f, 0x1f, 0x22);
    const QColor button(0x3a, 0x3a, 0x3e);
    const QColor text(0xee, 0xee, 0xee);
    const QColor disabledText(0x80, 0x80, 0x84);
    const QColor highlight(0x35, 0x84, 0xe4);

    QPalette palette(button, window);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    // lighter(140) multiplies the brightness by 1.4 and darker(130) divides it by 1.3: the
    // button's 62 becomes about 87 for Light and 48 for Mid.
    palette.setColor(QPalette::Light, button.lighter(140));
    palette.setColor(QPalette::Midlight, button.lighter(115));
    palette.setColor(QPalette::Mid, button.darker(130));
    palette.setColor(QPalette::Dark, base.darker(130));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, highlight.lighter(130));
    palette.setColor(QPalette::LinkVisited, highlight.lighter(110));
    // The calls above set a role for all colour groups, the disabled one included, so these
    // exceptions have to follow them.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Button, window);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, button);
    return palette;
}

void WindowPalette::apply(ColorSchemePreference::Scheme scheme)
{
    const bool dark = scheme == ColorSchemePreference::Scheme::dark;
    QGuiApplication::setPalette(dark ? darkPalette() : m_platform);
    // Only the signal is skipped here; the palette is set either way. As m_dark starts false, a
    // light start emits nothing.
    if (dark == m_dark)
        return;
    m_dark = dark;
    Q_EMIT darkChanged();
}
