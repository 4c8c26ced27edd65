#pragma once

#include <QtGlobal>

// The pixel count a stream is configured with for one side of a display of
// `points` points at `pointPixelScale` pixels per point: truncated toward
// zero, at least 2 and even, because 4:2:0 pictures pair rows and columns.
qint64 captureDimension(double pointPixelScale, double points);
