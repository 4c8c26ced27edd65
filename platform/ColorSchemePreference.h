#pragma once

#include <functional>

// The desktop's choice between a light and a dark look, which the window
// follows.
//
// Main thread only; owned by whoever created it.
class ColorSchemePreference {
public:
    enum class Scheme { noPreference, dark, light };
    using ChangeHandler = std::function<void(Scheme scheme)>;

    virtual ~ColorSchemePreference() = default;

    virtual Scheme scheme() const = 0;
    // Runs on the main thread each time the desktop's choice changes.
    virtual void setChangeHandler(ChangeHandler handler) = 0;
};
