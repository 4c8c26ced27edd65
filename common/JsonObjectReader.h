#pragma once

#include "common/PointInTime.h"
#include "common/Result.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// Reads typed members of one JSON object for the records of the wire format.
// A missing required member, or a member of another JSON type, records an
// error; only the first error is kept, and every later read returns a default.
// Optional members read a missing member and a null alike as absent.
// Members the record does not know are never looked at.
class JsonObjectReader {
public:
    // context names the record in error texts, e.g. "session message".
    JsonObjectReader(const QJsonObject& object, QString context);

    QString string(QLatin1StringView key);
    qint64 integer(QLatin1StringView key);
    bool boolean(QLatin1StringView key);
    PointInTime pointInTime(QLatin1StringView key);
    QJsonObject object(QLatin1StringView key);
    QJsonArray array(QLatin1StringView key);
    QStringList stringArray(QLatin1StringView key);

    std::optional<QString> optionalString(QLatin1StringView key);
    std::optional<qint64> optionalInteger(QLatin1StringView key);
    std::optional<double> optionalNumber(QLatin1StringView key);
    std::optional<QJsonObject> optionalObject(QLatin1StringView key);
    std::optional<bool> optionalBoolean(QLatin1StringView key);
    std::optional<QStringList> optionalStringArray(QLatin1StringView key);

    bool failed() const { return m_error.has_value(); }
    const TessalError& error() const { return *m_error; }
    // Records a failure found by the caller, e.g. a value outside its range.
    void fail(QLatin1StringView key, QLatin1StringView expected);

private:
    std::optional<QJsonValue> required(QLatin1StringView key);
    std::optional<QJsonValue> optional(QLatin1StringView key);
    std::optional<QString> text(const QJsonValue& value, QLatin1StringView key);
    QStringList strings(const QJsonArray& items, QLatin1StringView key);

    QJsonObject m_object;
    QString m_context;
    std::optional<TessalError> m_error;
};

// A JSON number that is a whole number within the signed 64-bit range.
std::optional<qint64> jsonInteger(const QJsonValue& value);

// Parses text that must be exactly one JSON object.
Result<QJsonObject> parseJsonObject(QByteArrayView json);

// True when any number inside the value is NaN or infinite, which JSON cannot
// carry (Qt would silently write null in its place).
bool containsNonFiniteNumber(const QJsonValue& value);
