/*
 * Holds either a value or a TessalError; the implicit constructors let a function return either
 * directly, and callers test ok() before reading one.
 */
#pragma once

#include "common/TessalError.h"

#include <optional>
#include <utility>
#include <variant>

// The outcome of an operation that can fail with a TessalError.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::move(value)) {}
    Result(TessalError error) : m_state(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_state); }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<T>(m_state); }
    T& value() & { return std::get<T>(m_state); }
    // Moves the value out of an expiring Result, which a move-only T needs.
    T&& value() && { return std::get<T>(std::move(m_state)); }
    const TessalError& error() const { return std::get<TessalError>(m_state); }

private:
    std::variant<T, TessalError> m_state;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // No error stored means success.
    Result() = default;
    Result(TessalError error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    // Call only when ok() is false: an empty optional is undefined to dereference, whereas the
    // general template throws.
    const TessalError& error() const { return *m_error; }

private:
    std::optional<TessalError> m_error;
};
