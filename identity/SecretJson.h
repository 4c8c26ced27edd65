#pragma once

#include "common/Result.h"
#include "common/SensitiveBytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>

#include <utility>
#include <vector>

// The JSON of records that hold key material: one object whose members are
// all strings. Read and written here rather than by Qt's JSON classes, whose
// internal copies of the text could never be wiped; every buffer that holds
// a member's value is a SensitiveBytes.
namespace secretJson {

struct Member {
    QByteArray name;
    SensitiveBytes value;
};

// Compact JSON of the members in the order given, e.g. {"a":"x","b":"y"}.
// The values are written as they are: base64 text and other strings that
// need no escaping.
SensitiveBytes write(const std::vector<std::pair<QLatin1StringView, QByteArrayView>>& members);

// Reads exactly one object of string members, with white space where JSON
// allows it and every JSON escape. Anything else (another JSON type, a
// member named twice, text after the object) is an "Invalid JSON: …" error.
Result<std::vector<Member>> read(QByteArrayView json);

} // namespace secretJson
