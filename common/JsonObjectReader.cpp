/*
 * Turns untyped JSON into checked C++ values and keeps the first failure for the caller to
 * collect. A typed getter fetches its member through required() or optional(), checks the JSON
 * type and reports a mismatch through fail(). The getters share m_error: once it is set, both
 * fetchers return nothing, so a caller can read a whole record in sequence and test failed()
 * before using the values. The free functions at the end hold the parsing and number rules that
 * need no reader.
 */
#include "common/JsonObjectReader.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <cmath>

namespace {

// 2^63: the first double above the signed 64-bit range.
constexpr double kInteger64Limit = 9223372036854775808.0;

} // namespace

JsonObjectReader::JsonObjectReader(const QJsonObject& object, QString context)
    : m_object(object), m_context(std::move(context))
{
}

void JsonObjectReader::fail(QLatin1StringView key, QLatin1StringView expected)
{
    // A caller may range-check a default that was returned after an earlier failure; its complaint
    // must not replace the real cause.
    if (m_error)
        return;
    // The three-argument arg() substitutes in one pass, so a "%2" inside the context or the key is
    // left as it is.
    m_error = TessalError{QStringLiteral("Invalid %1: \"%2\" must be %3").arg(m_context, key, expected)};
}

std::optional<QJsonValue> JsonObjectReader::required(QLatin1StringView key)
{
    if (m_error)
        return std::nullopt;
    // A null member counts as found here and is refused by the getter's type check: {"a": null}
    // read with string() reports "must be a string", not "is missing".
    const auto found = m_object.constFind(key);
    if (found == m_object.constEnd()) {
        m_error = TessalError{QStringLiteral("Invalid %1: \"%2\" is missing").arg(m_context, key)};
        return std::nullopt;
    }
    return found.value();
}

std::optional<QJsonValue> JsonObjectReader::optional(QLatin1StringView key)
{
    if (m_error)
        return std::nullopt;
    const auto found = m_object.constFind(key);
    if (found == m_object.constEnd() || found.value().isNull())
        return std::nullopt;
    return found.value();
}

std::optional<QString> JsonObjectReader::text(const QJsonValue& value, QLatin1StringView key)
{
    // A lone surrogate (an escape like "\ud800") cannot be written back as
    // UTF-8; it would come out as a replacement character, so it is refused.
    if (!value.isString() || !value.toString().isValidUtf16()) {
        fail(key, QLatin1StringView("a string"));
        return std::nullopt;
    }
    return value.toString();
}

QString JsonObjectReader::string(QLatin1StringView key)
{
    const auto value = required(key);
    if (!value)
        return {};
    // On a mismatch text() has already recorded the error; the empty string only fills the return
    // value, and failed() tells it from a real "".
    return text(*value, key).value_or(QString());
}

qint64 JsonObjectReader::integer(QLatin1StringView key)
{
    const auto value = required(key);
    if (!value)
        return 0;
    const auto number = jsonInteger(*value);
    if (!number) {
        fail(key, QLatin1StringView("an integer"));
        return 0;
    }
    return *number;
}

bool JsonObjectReader::boolean(QLatin1StringView key)
{
    const auto value = required(key);
    if (!value)
        return false;
    if (!value->isBool()) {
        fail(key, QLatin1StringView("a boolean"));
        return false;
    }
    return value->toBool();
}

PointInTime JsonObjectReader::pointInTime(QLatin1StringView key)
{
    const auto value = required(key);
    if (!value)
        return {};
    // isDouble() holds for every JSON number, integers included, so both 5 and 5.25 pass as
    // seconds.
    if (!value->isDouble() || !std::isfinite(value->toDouble())) {
        fail(key, QLatin1StringView("a number"));
        return {};
    }
    return PointInTime::fromSecondsSinceReferenceDate(value->toDouble());
}

QJsonObject JsonObjectReader::object(QLatin1StringView key)
{
    const auto value = required(key);
    if (!value)
        return {};
    if (!value->isObject()) {
        fail(key, QLatin1StringView("an object"));
        return {};
    }
    return value->toObject();
}

QJsonArray JsonObjectReader::array(QLatin1StringView key)
{
    const auto value = required(key);
    if (!value)
        return {};
    if (!value->isArray()) {
        fail(key, QLatin1StringView("an array"));
        return {};
    }
    return value->toArray();
}

QStringList JsonObjectReader::stringArray(QLatin1StringView key)
{
    // If array() fails it returns an empty array: the loop in strings() then runs zero times and
    // the recorded error stands.
    return strings(array(key), key);
}

QStringList JsonObjectReader::strings(const QJsonArray& items, QLatin1StringView key)
{
    QStringList strings;
    strings.reserve(items.size());
    for (const QJsonValue& item : items) {
        const auto itemText = text(item, key);
        // One bad item discards the whole list. For ["a", 5] the result is empty and the error
        // names the array's key, not the position of the item.
        if (!itemText)
            return {};
        strings.append(*itemText);
    }
    return strings;
}

std::optional<QString> JsonObjectReader::optionalString(QLatin1StringView key)
{
    const auto value = optional(key);
    if (!value)
        return std::nullopt;
    // Absent and wrongly typed both come back as nothing; only failed() tells them apart.
    return text(*value, key);
}

std::optional<qint64> JsonObjectReader::optionalInteger(QLatin1StringView key)
{
    const auto value = optional(key);
    if (!value)
        return std::nullopt;
    const auto number = jsonInteger(*value);
    if (!number)
        fail(key, QLatin1StringView("an integer"));
    return number;
}

std::optional<double> JsonObjectReader::optionalNumber(QLatin1StringView key)
{
    const auto value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->isDouble() || !std::isfinite(value->toDouble())) {
        fail(key, QLatin1StringView("a number"));
        return std::nullopt;
    }
    return value->toDouble();
}

std::optional<QJsonObject> JsonObjectReader::optionalObject(QLatin1StringView key)
{
    const auto value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->isObject()) {
        fail(key, QLatin1StringView("an object"));
        return std::nullopt;
    }
    return value->toObject();
}

std::optional<bool> JsonObjectReader::optionalBoolean(QLatin1StringView key)
{
    const auto value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->isBool()) {
        fail(key, QLatin1StringView("a boolean"));
        return std::nullopt;
    }
    return value->toBool();
}

std::optional<QStringList> JsonObjectReader::optionalStringArray(QLatin1StringView key)
{
    const auto value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->isArray()) {
        fail(key, QLatin1StringView("an array"));
        return std::nullopt;
    }
    QStringList items = strings(value->toArray(), key);
    // strings() returns an empty list both for [] and for a bad item, so the error decides.
    // optional() delivered a value, which means no error was set before; one found now comes from
    // the items.
    if (failed())
        return std::nullopt;
    return items;
}

std::optional<qint64> jsonInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    // Qt keeps integer literals that fit in 64 bits as integers; anything else
    // arrives as a double and counts only when it is a whole number in range.
    const QVariant variant = value.toVariant();
    // Taking this path before the double keeps large values exact: 9007199254740993 (2^53 + 1)
    // would come out of a double as 9007199254740992.
    if (variant.typeId() == QMetaType::LongLong)
        return variant.toLongLong();
    const double number = value.toDouble();
    // The range must be checked before the cast, since converting a double that does not fit is
    // undefined. The limits are uneven because -2^63 fits in a qint64 and 2^63 does not. So 2.5
    // fails the truncation test and 1e19 the upper limit.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -kInteger64Limit
        || number >= kInteger64Limit) {
        return std::nullopt;
    }
    return qint64(number);
}

Result<QJsonObject> parseJsonObject(QByteArrayView json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return TessalError{QStringLiteral("Invalid JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset)};
    }
    // A top-level array such as [1] parses without an error, so it has to be refused separately.
    if (!document.isObject())
        return TessalError{QStringLiteral("Invalid JSON: expected an object")};
    return document.object();
}

bool containsNonFiniteNumber(const QJsonValue& value)
{
    // Recurses into arrays and objects and stops at the first hit; the depth follows the nesting
    // of the value. An empty container gives false, as do strings, booleans and null.
    switch (value.type()) {
    case QJsonValue::Double:
        return !std::isfinite(value.toDouble());
    case QJsonValue::Array:
        for (const QJsonValue& item : value.toArray()) {
            if (containsNonFiniteNumber(item))
                return true;
        }
        return false;
    case QJsonValue::Object:
        for (const QJsonValue& item : value.toObject()) {
            if (containsNonFiniteNumber(item))
                return true;
        }
        return false;
    default:
        return false;
    }
}
