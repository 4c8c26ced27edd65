#pragma once

#include <QByteArray>

// The small part of DER that the device certificate needs: definite lengths
// in their minimal form and tag-length-value elements.
namespace der {

constexpr char kInteger = 0x02;
constexpr char kBitString = 0x03;
constexpr char kObjectIdentifier = 0x06;
constexpr char kUtf8String = 0x0c;
constexpr char kGeneralizedTime = 0x18;
constexpr char kSequence = 0x30;
constexpr char kSet = 0x31;
constexpr char kContextZero = char(0xa0);

// One byte below 128; 0x81 and one byte below 256; 0x82 and two bytes up to
// 65535. Longer contents never occur in a certificate of this kind.
QByteArray length(qsizetype contentLength);
QByteArray element(char tag, const QByteArray& content);

} // namespace der
