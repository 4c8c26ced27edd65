/*
 * Converts a session message to compact JSON and back, with the same key names on both sides.
 * Encoding leaves absent fields out; decoding collects field errors in one reader and returns a
 * message only if no field failed. Whether a message fits the session's stage is not judged here
 * but in admitMessage.
 */
#include "session/SessionMessage.h"

#include "common/JsonObjectReader.h"
#include "common/StrictBase64.h"

#include <QJsonDocument>

#include <limits>

namespace {

const QString kContext = QStringLiteral("session message");

// An empty optional adds no key at all, rather than a null value, so the receiver can tell a
// missing field from a set one.
template <typename T, typename Convert>
void insertIfPresent(QJsonObject& object, QLatin1StringView key, const std::optional<T>& value, Convert convert)
{
    if (value)
        object.insert(key, convert(*value));
}

template <typename T>
void insertIfPresent(QJsonObject& object, QLatin1StringView key, const std::optional<T>& value)
{
    insertIfPresent(object, key, value, [](const T& v) { return QJsonValue(v); });
}

} // namespace

// Only the kind is set; the other fields keep their defaults until the caller fills them in.
SessionMessage SessionMessage::ofKind(QString kind)
{
    SessionMessage message;
    message.kind = std::move(kind);
    return message;
}

// The size of the result is not limited here, and SessionFramer::frame does not check it either,
// so the caller has to compare it with the frame limit.
Result<QByteArray> SessionMessage::encode() const
{
    QJsonObject object{
        {QLatin1StringView("kind"), kind},
        {QLatin1StringView("version"), version},
    };
    insertIfPresent(object, QLatin1StringView("text"), text);
    insertIfPresent(object, QLatin1StringView("index"), index);
    insertIfPresent(object, QLatin1StringView("mid"), mid);
    insertIfPresent(object, QLatin1StringView("x"), x);
    insertIfPresent(object, QLatin1StringView("y"), y);
    insertIfPresent(object, QLatin1StringView("width"), width);
    insertIfPresent(object, QLatin1StringView("height"), height);
    insertIfPresent(object, QLatin1StringView("proof"), proof, [](const QByteArray& bytes) { return QJsonValue(encodeBase64(bytes)); });
    insertIfPresent(object, QLatin1StringView("directory"), directory, [](const DeviceDirectory& d) { return QJsonValue(d.toJson()); });
    insertIfPresent(object, QLatin1StringView("control"), control, [](RemoteControlStatus s) { return QJsonValue(remoteControlStatusName(s)); });
    insertIfPresent(object, QLatin1StringView("controlVersion"), controlVersion);

    // JSON has no form for NaN or infinity, so a coordinate such as x holding one must fail here
    // instead of being sent as something else.
    if (containsNonFiniteNumber(object))
        return TessalError{QStringLiteral("Session message could not be encoded: a number is not finite")};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

Result<SessionMessage> SessionMessage::decode(QByteArrayView json)
{
    const auto object = parseJsonObject(json);
    if (!object)
        return object.error();

    JsonObjectReader reader(object.value(), kContext);
    SessionMessage message;
    message.kind = reader.string(QLatin1StringView("kind"));
    // Any integer passes at this point; admitMessage compares it with the protocol version.
    message.version = reader.integer(QLatin1StringView("version"));
    message.text = reader.optionalString(QLatin1StringView("text"));
    // The range is checked before narrowing: 2147483648 is refused, where the bare cast would turn
    // it into -2147483648.
    if (const auto index = reader.optionalInteger(QLatin1StringView("index"))) {
        if (*index < std::numeric_limits<qint32>::min() || *index > std::numeric_limits<qint32>::max())
            reader.fail(QLatin1StringView("index"), QLatin1StringView("a 32-bit integer"));
        else
            message.index = qint32(*index);
    }
    message.mid = reader.optionalString(QLatin1StringView("mid"));
    message.x = reader.optionalNumber(QLatin1StringView("x"));
    message.y = reader.optionalNumber(QLatin1StringView("y"));
    message.width = reader.optionalInteger(QLatin1StringView("width"));
    message.height = reader.optionalInteger(QLatin1StringView("height"));
    // A missing proof is fine, but one that is not strict base64 fails the whole message. Its
    // length is not checked here.
    if (const auto proofText = reader.optionalString(QLatin1StringView("proof"))) {
        message.proof = decodeStrictBase64(*proofText);
        if (!message.proof)
            reader.fail(QLatin1StringView("proof"), QLatin1StringView("base64 text"));
    }
    const auto directoryObject = reader.optionalObject(QLatin1StringView("directory"));
    if (const auto controlName = reader.optionalString(QLatin1StringView("control"))) {
        message.control = remoteControlStatusFromName(*controlName);
        if (!message.control)
            reader.fail(QLatin1StringView("control"), QLatin1StringView("a remote control status"));
    }
    message.controlVersion = reader.optionalInteger(QLatin1StringView("controlVersion"));
    // Must come before the return of the message, since the reads above only record their errors
    // in the reader.
    if (reader.failed())
        return reader.error();

    // Decoded last because it reports through its own result, not the reader; when a plain field
    // is also bad, that field's error is the one returned.
    if (directoryObject) {
        auto directory = DeviceDirectory::fromJson(*directoryObject);
        if (!directory)
            return directory.error();
        message.directory = std::move(directory).value();
    }
    return message;
}
