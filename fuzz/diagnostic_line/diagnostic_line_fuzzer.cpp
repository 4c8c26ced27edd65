// Feeds arbitrary byte streams to the line handling of the diagnostic
// endpoint, cut into chunks as reads would deliver them.
//
// The first input byte picks the chunk size (1 to 256 bytes, larger for a
// long stream, which is cut into at most 1024 chunks); the rest is the
// stream. Checks, beyond the sanitizers:
//   - the reader never holds more than its limit;
//   - the hello is answered at most once per connection, only for the exact
//     line, and leaves nothing buffered;
//   - every refusal resets the reader for the next connection.
#include "diagnostics/DiagnosticLineReader.h"
#include "fuzz/FuzzCheck.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    // At most 1024 appends, however long the stream: the fuzzer's time goes to new inputs.
    const qsizetype chunkSize = std::max(qsizetype(data[0]) + 1, stream.size() / 1024 + 1);
    using Outcome = DiagnosticLineReader::Outcome;
    DiagnosticLineReader reader;
    QByteArray connection; // what the current connection has sent so far
    for (qsizetype at = 0; at < stream.size(); at += chunkSize) {
        const QByteArrayView chunk = stream.sliced(at, std::min(chunkSize, stream.size() - at));
        const bool answeredBefore = reader.handshaken();
        connection.append(chunk);
        const Outcome outcome = reader.append(chunk);
        fuzzCheck(reader.bufferedBytes() <= DiagnosticLineReader::kMaximumBufferedBytes, "the buffer keeps its limit");
        switch (outcome) {
        case Outcome::waiting:
            fuzzCheck(!connection.contains('\n'), "waiting means no complete line");
            break;
        case Outcome::hello:
            fuzzCheck(!answeredBefore, "the hello is answered once");
            fuzzCheck(connection == "TESSAL HELLO 1\n", "only the exact hello is answered");
            fuzzCheck(reader.bufferedBytes() == 0 && reader.handshaken(), "nothing stays after the hello");
            break;
        case Outcome::tooLarge:
        case Outcome::mismatch:
        case Outcome::unexpectedData:
            fuzzCheck(reader.bufferedBytes() == 0 && !reader.handshaken(), "a refusal resets the reader");
            connection.clear();
            break;
        }
    }
    return 0;
}
