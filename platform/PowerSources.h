#pragma once

#include <QVariantList>

#include <optional>

// The operating system's power-source service, as the battery reading needs
// it. Each source is described by a map from key texts to values with the
// keys "Type" (text; "InternalBattery" for the computer's own battery),
// "Is Present" (bool), "Current Capacity" and "Max Capacity" (integers) and
// "Is Charging" (bool). Keys may be missing or of another type; the reader
// decides what counts.
//
// Called on the main thread; implementations keep no state between calls.
class PowerSources {
public:
    virtual ~PowerSources() = default;

    // The sources in the system's order, or nothing when the service gives no
    // information. An entry that is not a QVariantMap is a source without a
    // usable description.
    virtual std::optional<QVariantList> sources() const = 0;
};
