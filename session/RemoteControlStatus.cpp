/*
 * Translates between RemoteControlStatus and its wire names through one table searched in both
 * directions, so a name written by one function is read back by the other as the same value.
 */
#include "session/RemoteControlStatus.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<RemoteControlStatus, QLatin1StringView>, 6> kNames{{
    {RemoteControlStatus::allowed, QLatin1StringView("allowed")},
    {RemoteControlStatus::viewOnly, QLatin1StringView("viewOnly")},
    {RemoteControlStatus::paused, QLatin1StringView("paused")},
    {RemoteControlStatus::permissionsRequired, QLatin1StringView("permissionsRequired")},
    {RemoteControlStatus::preparing, QLatin1StringView("preparing")},
    {RemoteControlStatus::disconnected, QLatin1StringView("disconnected")},
}};

} // namespace

QString remoteControlStatusName(RemoteControlStatus status)
{
    for (const auto& [value, name] : kNames) {
        if (value == status)
            return name;
    }
    // Reached by a value that has no row in the table, such as a newly added enumerator.
    return {};
}

std::optional<RemoteControlStatus> remoteControlStatusFromName(QStringView name)
{
    for (const auto& [value, text] : kNames) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}
