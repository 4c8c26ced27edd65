#pragma once

#include "platform/CaptureService.h"

#include <QList>
#include <QStringList>

// The titles pickers show for a listing's displays, in its order:
// "<name> · W × H", or "Display <id> · W × H" for a display without a name.
// Displays of one listing that share a name are told apart by their
// connectors, "DELL U2720Q (DP-1)", or by number, "DELL U2720Q 2", when
// their connectors do not tell them apart.
QStringList displayTitles(const QList<CaptureDisplay>& displays);
