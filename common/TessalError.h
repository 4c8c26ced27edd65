#pragma once

#include <QString>

// The one error type of the host. It carries a single user-facing message text,
// shown verbatim in the window; its description is the message itself.
struct TessalError {
    QString message;

    const QString& description() const { return message; }
    bool operator==(const TessalError&) const = default;
};
