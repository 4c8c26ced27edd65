// Feeds arbitrary bytes to the receive path of a session.
//
// The first input byte picks a chunk size (1 to 256 bytes, or 16384; larger
// for a long stream, which is cut into at most 1024 chunks); the rest is the
// byte stream, appended chunk by chunk to one SessionFramer as the read loop
// would. Checks, beyond the sanitizers:
//   - a failed append leaves the buffer exactly as it was;
//   - the buffer never holds more than the receive limit;
//   - every decoded message encodes again, and decodes back to itself.
// The whole stream is also decoded as one JSON text.
#include "fuzz/FuzzCheck.h"
#include "session/SessionFramer.h"
#include "session/SessionMessage.h"

#include <cstdint>

namespace {

constexpr qsizetype kMostAppends = 1024;

void checkRoundTrip(const SessionMessage& message)
{
    const auto json = message.encode();
    fuzzCheck(json.ok(), "decoded message encodes");
    const auto again = SessionMessage::decode(json.value());
    fuzzCheck(again.ok(), "encoded message decodes");
    fuzzCheck(again.value() == message, "round trip keeps the message");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    // At most kMostAppends appends: a long stream fed a byte at a time costs
    // the fuzzer more than it tests, since chunk edges fall anywhere either way.
    const qsizetype chunkSize = std::max(data[0] == 0xff ? SessionFramer::kMaximumChunkBytes : qsizetype(data[0]) + 1,
                                         stream.size() / kMostAppends + 1);

    SessionFramer framer;
    for (qsizetype at = 0; at < stream.size(); at += chunkSize) {
        const qsizetype before = framer.bufferedBytes();
        const auto result = framer.append(stream.sliced(at, std::min(chunkSize, stream.size() - at)));
        fuzzCheck(framer.bufferedBytes() <= SessionFramer::kReceiveBufferLimit, "buffer stays within the limit");
        if (!result.ok()) {
            fuzzCheck(framer.bufferedBytes() == before, "failed append leaves the buffer unchanged");
            fuzzCheck(!result.error().message.isEmpty(), "failure has a message");
            framer = SessionFramer(); // the session would end; start afresh
            continue;
        }
        for (const SessionMessage& message : result.value())
            checkRoundTrip(message);
    }

    if (const auto whole = SessionMessage::decode(stream); whole.ok())
        checkRoundTrip(whole.value());
    return 0;
}
