#pragma once

#include <QDateTime>

#include <compare>

// A point in time as the wire and the keychain records carry it: seconds, with
// fraction, since 2001-01-01 00:00:00 UTC (negative before it). Kept as the
// double itself so that a value read from JSON is written back unchanged.
class PointInTime {
public:
    // Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
    static constexpr double kReferenceDateUnixSeconds = 978307200.0;

    constexpr PointInTime() = default;
    static constexpr PointInTime fromSecondsSinceReferenceDate(double seconds) { return PointInTime(seconds); }
    static PointInTime fromDateTime(const QDateTime& dateTime);
    static PointInTime now();

    constexpr double secondsSinceReferenceDate() const { return m_seconds; }
    QDateTime toDateTime() const;

    // Seconds from other to this (positive when this is later).
    constexpr double secondsSince(PointInTime other) const { return m_seconds - other.m_seconds; }
    constexpr PointInTime addingSeconds(double seconds) const { return PointInTime(m_seconds + seconds); }

    auto operator<=>(const PointInTime&) const = default;

private:
    constexpr explicit PointInTime(double seconds) : m_seconds(seconds) {}

    double m_seconds = 0.0;
};
