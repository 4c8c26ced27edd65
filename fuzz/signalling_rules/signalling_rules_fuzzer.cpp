// Feeds arbitrary text to the rules that judge what a client sends for the
// video negotiation: its description and its candidates.
//
// The first byte sets loopback mode; the rest is UTF-8 text. Checks, beyond
// the sanitizers:
//   - sanitising is idempotent, and its result has no empty line, no line
//     break inside a line, and only candidate lines the rules accept;
//   - there is one media identifier for each media line of the result;
//   - a candidate line the rules accept is never dropped by the sanitiser.
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "media/SignallingRules.h"

#include <cstdint>

using namespace SignallingRules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const bool loopback = input.flag();
    const QString text = QString::fromUtf8(input.rest());

    const QString sanitized = sanitizeDescription(text, loopback);
    fuzzCheck(sanitizeDescription(sanitized, loopback) == sanitized, "sanitising twice changes nothing");
    fuzzCheck(sanitized.isEmpty() || sanitized.endsWith(QStringLiteral("\r\n")), "the result ends with CR LF");
    const QStringList lines = sanitized.split(QStringLiteral("\r\n"));
    qsizetype mediaLines = 0;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString& line = lines.at(i);
        fuzzCheck(!line.isEmpty(), "no empty line");
        fuzzCheck(!line.contains(u'\r') && !line.contains(u'\n'), "no line break inside a line");
        if (line.startsWith(QStringLiteral("a=candidate:")))
            fuzzCheck(acceptCandidate(line.sliced(2), loopback), "only accepted candidates are kept");
        if (line.startsWith(QStringLiteral("m=")))
            ++mediaLines;
    }
    fuzzCheck(mediaIdentifiers(sanitized).size() == mediaLines, "one media identifier per media line");
    answerReceivesVideo(sanitized);

    if (acceptCandidate(text, loopback)) {
        fuzzCheck(!sanitizeDescription(QStringLiteral("a=") + text, loopback).isEmpty(),
                  "an accepted candidate is never dropped");
    }
    return 0;
}
