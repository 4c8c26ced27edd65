/*
 * Shifts between the Unix epoch and the 2001 reference date with one shared constant, so a value
 * converted there and back keeps its place to the millisecond.
 */
#include "common/PointInTime.h"

#include <chrono>
#include <cmath>

PointInTime PointInTime::fromDateTime(const QDateTime& dateTime)
{
    return PointInTime(double(dateTime.toMSecsSinceEpoch()) / 1000.0 - kReferenceDateUnixSeconds);
}

PointInTime PointInTime::now()
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    return PointInTime(double(sinceEpoch.count()) / 1e6 - kReferenceDateUnixSeconds);
}

QDateTime PointInTime::toDateTime() const
{
    const double unixMilliseconds = (m_seconds + kReferenceDateUnixSeconds) * 1000.0;
    // Rounded because many fractions have no exact double and truncation could lose a millisecond.
    return QDateTime::fromMSecsSinceEpoch(std::llround(unixMilliseconds), Qt::UTC);
}
