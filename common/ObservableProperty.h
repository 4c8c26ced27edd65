#pragma once

#include <QObject>

#include <utility>

// Assigns a new value to the field behind a Qt property and emits its change
// signal, but only when the value really differs: observers redraw on every
// notification, so a notification without a change is wasted work.
// Returns whether the value changed.
template <typename Owner, typename Field, typename Value>
bool assignObservable(Owner* owner, Field& field, Value&& value, void (Owner::*changed)())
{
    if (field == value)
        return false;
    field = std::forward<Value>(value);
    Q_EMIT (owner->*changed)();
    return true;
}
