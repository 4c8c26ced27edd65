#pragma once

#include <QByteArrayView>
#include <QString>

// The monitor's product name ("DELL U2720Q") from its EDID, as the RandR
// output's EDID property holds it; empty when the bytes are no EDID or name
// no product.
QString edidProductName(QByteArrayView edid);
