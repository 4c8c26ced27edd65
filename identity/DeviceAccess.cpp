/*
 * Translates between DeviceAccess and its names, with one pair of constants serving both
 * directions. Matching is exact and case-sensitive, so "ViewOnly" gives nothing.
 */
#include "identity/DeviceAccess.h"

namespace {

const QString kViewOnly = QStringLiteral("viewOnly");
const QString kViewAndControl = QStringLiteral("viewAndControl");

} // namespace

QString deviceAccessName(DeviceAccess access)
{
    return access == DeviceAccess::viewAndControl ? kViewAndControl : kViewOnly;
}

std::optional<DeviceAccess> deviceAccessFromName(QStringView name)
{
    if (name == kViewOnly)
        return DeviceAccess::viewOnly;
    if (name == kViewAndControl)
        return DeviceAccess::viewAndControl;
    return std::nullopt;
}
