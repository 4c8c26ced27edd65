/*
 * Turns the system's power source descriptions into one battery reading and converts that reading
 * to and from JSON. readComputerBattery hands each source in turn to batteryFrom, which gives a
 * reading or nothing, so an unusable source is passed over and does not end the search. Reading
 * JSON checks types alone; DeviceDirectory::validate later checks the 0 to 100 range.
 */
#include "tailnet/ComputerBattery.h"

#include "common/JsonObjectReader.h"
#include "platform/PowerSources.h"

#include <QVariantMap>

#include <cmath>

namespace {

// A double or a numeric string gives nothing, although QVariant::toLongLong() would convert
// either.
std::optional<qint64> integerValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
        return value.toLongLong();
    default:
        return std::nullopt;
    }
}

bool isTrue(const QVariant& value)
{
    // toBool() alone would also accept a non-zero number or a string such as "yes".
    return value.typeId() == QMetaType::Bool && value.toBool();
}

std::optional<ComputerBattery> batteryFrom(const QVariant& source, PointInTime now)
{
    if (source.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap description = source.toMap();

    const QVariant type = description.value(QStringLiteral("Type"));
    if (type.typeId() != QMetaType::QString || type.toString() != u"InternalBattery")
        return std::nullopt;
    if (!isTrue(description.value(QStringLiteral("Is Present"))))
        return std::nullopt;
    const auto current = integerValue(description.value(QStringLiteral("Current Capacity")));
    const auto maximum = integerValue(description.value(QStringLiteral("Max Capacity")));
    // These tests keep the divisor above zero and the ratio between 0 and 1, so the percentage
    // stays within 0 to 100. For example, 4100 of 5000 gives 82, and 1 of 8 is 12.5 and becomes
    // 13.
    if (!current || !maximum || *maximum <= 0 || *current < 0 || *maximum < *current)
        return std::nullopt;

    ComputerBattery battery;
    // std::round takes an exact half away from zero.
    battery.percentage = qint64(std::round(double(*current) / double(*maximum) * 100.0));
    // A missing entry counts as not charging; it does not rule the source out.
    battery.isCharging = isTrue(description.value(QStringLiteral("Is Charging")));
    battery.updatedAt = now;
    return battery;
}

} // namespace

QJsonObject ComputerBattery::toJson() const
{
    return QJsonObject{
        {QLatin1StringView("percentage"), percentage},
        {QLatin1StringView("isCharging"), isCharging},
        {QLatin1StringView("updatedAt"), updatedAt.secondsSinceReferenceDate()},
    };
}

Result<ComputerBattery> ComputerBattery::fromJson(const QJsonObject& object)
{
    JsonObjectReader reader(object, QStringLiteral("computer battery"));
    ComputerBattery battery;
    battery.percentage = reader.integer(QLatin1StringView("percentage"));
    battery.isCharging = reader.boolean(QLatin1StringView("isCharging"));
    battery.updatedAt = reader.pointInTime(QLatin1StringView("updatedAt"));
    if (reader.failed())
        return reader.error();
    return battery;
}

std::optional<ComputerBattery> readComputerBattery(const PowerSources& powerSources, PointInTime now)
{
    const auto sources = powerSources.sources();
    if (!sources)
        return std::nullopt;
    for (const QVariant& source : *sources) {
        if (auto battery = batteryFrom(source, now))
            return battery;
    }
    return std::nullopt;
}
