/*
 * Switches between light and dark shades, signalling only real changes.
 */
#include "app/WindowColors.h"

void WindowColors::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    Q_EMIT changed();
}
