#pragma once

#include "common/Result.h"
#include "session/RemoteControlStatus.h"
#include "tailnet/DeviceDirectory.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The one record exchanged on a secure session, in both directions; "kind"
// says what it is for and which optional fields it uses.
//
// JSON form: one compact object per message; the keys are the field names;
// absent fields are left out, never written as null; "proof" is standard
// base64; "directory" is the nested directory object; "control" is the status
// name. Reading treats a null as absent and ignores unknown keys; it checks
// types but neither the kind nor the version, which the session layer judges.
struct SessionMessage {
    static constexpr qint64 kProtocolVersion = 1;

    QString kind;
    qint64 version = kProtocolVersion;
    std::optional<QString> text;
    std::optional<qint32> index;
    std::optional<QString> mid;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<QByteArray> proof;
    std::optional<DeviceDirectory> directory;
    std::optional<RemoteControlStatus> control;
    std::optional<qint64> controlVersion;

    // A message of the given kind with version 1 and no other field.
    static SessionMessage ofKind(QString kind);

    // Compact UTF-8 JSON. Fails only for a number JSON cannot carry (NaN or infinity).
    Result<QByteArray> encode() const;
    static Result<SessionMessage> decode(QByteArrayView json);

    bool operator==(const SessionMessage&) const = default;
};
