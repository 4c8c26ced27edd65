#pragma once

#include "session/SessionMessage.h"

#include <QString>
#include <QStringList>

// What the video negotiation lets through, decided on text alone: the video
// path only ever uses plain UDP host candidates on this computer's tailnet
// addresses (or loopback in loopback mode), and malformed or oversized input
// is dropped before it reaches the WebRTC library.
namespace SignallingRules {

inline constexpr qsizetype kDescriptionByteLimit = 120'000; // exclusive
inline constexpr qsizetype kMaximumCandidateCharacters = 2047;
inline constexpr qint32 kMaximumCandidateIndex = 8;
inline constexpr qsizetype kMaximumMidCharacters = 31;
// Accepted candidates of one cycle, held before the answer or added after it:
// a device has a handful, and each one costs the library connectivity checks.
inline constexpr qsizetype kMaximumCandidates = 64;
inline const QString kFingerprintAttribute = QStringLiteral("a=fingerprint:sha-256 ");

// Splits at every newline code point, trims each line, drops empty lines and
// candidate lines that acceptCandidate refuses, and joins with CR LF plus a
// final CR LF.
QString sanitizeDescription(const QString& description, bool loopback);

// A "candidate:" line: UDP, type host, on an accepted address.
bool acceptCandidate(const QString& candidate, bool loopback);

// An "offer" or "answer" the peer may apply: text present, under the size
// limit and offering DTLS with a SHA-256 fingerprint, of the kind the role
// expects (the host accepts only answers), and the first of its cycle.
bool acceptDescription(const SessionMessage& message, bool hostRole, bool remoteDescriptionSet);

// Whether a sanitised answer takes the offered video: its video line has a
// port other than 0 and lets the client receive. There is no renegotiation,
// so an answer that refuses the video ends the cycle.
bool answerReceivesVideo(const QString& answer);

// The media identifier ("a=mid:") of each media line of a sanitised
// description, in order; empty for a line that has none.
QStringList mediaIdentifiers(const QString& description);

// An "ice" message worth handing to the library; others are dropped silently.
bool acceptCandidateMessage(const SessionMessage& message, bool loopback);

} // namespace SignallingRules
