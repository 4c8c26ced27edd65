/*
 * Filters session descriptions and ICE candidates, and reads facts out of the SDP text.
 * Descriptions are rebuilt line by line, and their embedded candidates pass the same test as
 * candidates that arrive in messages of their own. The functions keep no state between calls, so
 * the caller passes in the role, the loopback mode and whether a remote description is already
 * set. The two readers of SDP split on CRLF alone, the line end that the sanitizer writes.
 */
#include "media/SignallingRules.h"

#include "common/TailnetAddress.h"
#include "common/UserPerceivedText.h"

namespace SignallingRules {

namespace {

// Covers LF, VT, FF, CR, NEL and the Unicode line and paragraph separators, so none of them can
// hide a second line inside an accepted one.
bool isNewline(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x000a && u <= 0x000d) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

bool isTrimmable(QChar c)
{
    return c.unicode() == 0x0009 || c.category() == QChar::Separator_Space;
}

QStringView trimmed(QStringView line)
{
    while (!line.isEmpty() && isTrimmable(line.front()))
        line = line.sliced(1);
    while (!line.isEmpty() && isTrimmable(line.back()))
        line.chop(1);
    return line;
}

const QString kCandidateLinePrefix = QStringLiteral("a=candidate:");
const QString kCrLf = QStringLiteral("\r\n");

// Fields of a candidate line, in order.
enum Field { foundation, component, transport, priority, address, port, typKeyword, candidateType, minimumFields };

} // namespace

QString sanitizeDescription(const QString& description, bool loopback)
{
    QString result;
    result.reserve(description.size() + description.size() / 16);
    qsizetype lineStart = 0;
    // Runs one step past the end so that a last line without a newline is still handled. A CRLF
    // pair yields an empty line between its two characters, which is dropped below.
    for (qsizetype i = 0; i <= description.size(); ++i) {
        if (i < description.size() && !isNewline(description.at(i)))
            continue;
        const QStringView line = trimmed(QStringView(description).sliced(lineStart, i - lineStart));
        lineStart = i + 1;
        if (line.isEmpty())
            continue;
        // Keeping "candidate:..." after dropping the "a=".
        if (line.startsWith(kCandidateLinePrefix) && !acceptCandidate(line.sliced(2).toString(), loopback))
            continue;
        result.append(line);
        result.append(kCrLf);
    }
    return result;
}

bool acceptCandidate(const QString& candidate, bool loopback)
{
    if (std::any_of(candidate.cbegin(), candidate.cend(), [](QChar c) { return isNewline(c) || c.unicode() == 0; }))
        return false;
    const QStringList fields = candidate.split(u' ', Qt::SkipEmptyParts);
    if (fields.size() < minimumFields)
        return false;
    if (fields.at(transport).toLower() != u"udp")
        return false;
    if (fields.at(typKeyword) != u"typ" || fields.at(candidateType) != u"host")
        return false;
    const QString& host = fields.at(address);
    // Compared as text, so only these two spellings count; loopback mode accepts nothing else, and
    // normal mode refuses both.
    const bool isLoopback = host == u"127.0.0.1" || host == u"::1";
    if (loopback)
        return isLoopback;
    return !isLoopback && isTailscaleOrLoopbackAddress(host);
}

bool acceptDescription(const SessionMessage& message, bool hostRole, bool remoteDescriptionSet)
{
    // The limit is in UTF-8 bytes, not QString characters, and a text of exactly the limit is
    // refused.
    if (!message.text || message.text->toUtf8().size() >= kDescriptionByteLimit)
        return false;
    if (!message.text->contains(kFingerprintAttribute))
        return false;
    // The host makes the offer, so it takes only an answer, and the other side only an offer.
    const QString expectedKind = hostRole ? QStringLiteral("answer") : QStringLiteral("offer");
    return message.kind == expectedKind && !remoteDescriptionSet;
}

// Judges the first video section alone; a direction line before it or in an audio section has no
// effect.
bool answerReceivesVideo(const QString& answer)
{
    bool inVideo = false;
    bool sawVideo = false;
    for (const QString& line : answer.split(kCrLf, Qt::SkipEmptyParts)) {
        if (line.startsWith(u"m=")) {
            if (sawVideo)
                break;
            inVideo = line.startsWith(u"m=video ");
            sawVideo = inVideo;
            // "m=video <port> ...": port 0 rejects the line.
            if (inVideo && line.split(u' ', Qt::SkipEmptyParts).value(1) == u"0")
                return false;
        } else if (inVideo && (line == u"a=inactive" || line == u"a=sendonly")) {
            return false;
        }
    }
    return sawVideo;
}

// Gives one entry per "m=" line, in order, so positions match media line indexes; a section
// without an identifier keeps an empty string.
QStringList mediaIdentifiers(const QString& description)
{
    static const QString midPrefix = QStringLiteral("a=mid:");
    QStringList identifiers;
    for (const QString& line : description.split(kCrLf, Qt::SkipEmptyParts)) {
        if (line.startsWith(u"m="))
            identifiers.append(QString());
        else if (!identifiers.isEmpty() && identifiers.last().isEmpty() && line.startsWith(midPrefix))
            identifiers.last() = line.sliced(midPrefix.size());
    }
    return identifiers;
}

bool acceptCandidateMessage(const SessionMessage& message, bool loopback)
{
    if (!message.text || userPerceivedLength(*message.text) > kMaximumCandidateCharacters)
        return false;
    if (!acceptCandidate(*message.text, loopback))
        return false;
    // The index is required, while the identifier checked next may be absent.
    if (!message.index || *message.index < 0 || *message.index > kMaximumCandidateIndex)
        return false;
    return !message.mid || userPerceivedLength(*message.mid) <= kMaximumMidCharacters;
}

} // namespace SignallingRules
