#pragma once

#include <QString>
#include <QStringView>

// Longer names are cut: a title stays readable in a picker.
inline constexpr qsizetype kMaximumDisplayNameLength = 64;

// A monitor's name as the desktop gives it (from EDID bytes or a compositor's
// string), made safe to show: control and formatting characters become
// spaces, runs of white space become one, and the text is cut to
// kMaximumDisplayNameLength user-perceived characters. Empty when nothing
// printable is left.
QString displayNameFrom(QStringView raw);
