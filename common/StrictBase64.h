#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Standard base64 (RFC 4648 alphabet with "=" padding), read strictly: the
// length is a multiple of 4, padding only at the end, no white space, no other
// characters, and unused trailing bits are zero, so that every accepted text is
// exactly what encodeBase64 writes for its bytes.
std::optional<QByteArray> decodeStrictBase64(QStringView text);
// The same for Latin-1 text; the result is allocated once, at its final size.
std::optional<QByteArray> decodeStrictBase64(QByteArrayView text);
QString encodeBase64(const QByteArray& bytes);
