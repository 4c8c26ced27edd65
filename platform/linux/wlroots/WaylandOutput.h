#pragma once

#include "platform/CaptureService.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

// One output of a Wayland compositor as its wl_output and xdg_output
// describe it. The compositor's layout is in logical units (points): with
// xdg_output the compositor says where the output is and how large; without
// it, the size is the mode turned by the transform and divided by the
// integer scale. Screen copies come in the output's pixels, the mode turned
// by the transform.
struct WaylandOutput {
    // wl_output.transform values: 1 and 3 (and their flipped 5 and 7) turn
    // the output a quarter, so its width and height trade places.
    static bool turnsAQuarter(qint32 transform) { return transform % 2 == 1; }

    quint32 global = 0;
    // The connector ("HDMI-A-1") and the compositor's words for the monitor.
    QString name;
    QString description;
    // From wl_output's geometry; "Unknown" and the like when not known.
    QString make;
    QString model;
    QPoint position;
    QSize mode;
    qint32 transform = 0;
    qint32 scale = 1;
    std::optional<QPoint> logicalPosition;
    std::optional<QSize> logicalSize;

    QSize pixels() const;
    QRect layout() const;
    // What people call it, cleaned by displayNameFrom(): the description,
    // else make and model without the compositor's placeholders, else the
    // name.
    QString displayName() const;
    // The display the capture service lists for it: its size in points and
    // the pixels per point, under an identifier that follows its name.
    CaptureDisplay captureDisplay() const;

    bool operator==(const WaylandOutput&) const = default;
};
