#pragma once

#include <QString>

// The display identifier of a connector or output name ("HDMI-A-1"): the
// same name always gives the same number, so a display keeps it while its
// compositor restarts.
quint32 connectorDisplayID(const QString& connector);
