// Throughput of the receive path: frames reassembled from 16 KiB reads and
// decoded into messages, for the mixes a display session produces (many small
// input and candidate messages; a few large session descriptions) and for a
// directory. Prints messages and megabytes per second.
#include "session/SessionFramer.h"
#include "session/SessionMessage.h"

#include <QElapsedTimer>
#include <QTextStream>

#include <cstdio>

namespace {

// Encodes and frames the message once and repeats the bytes, so encoding is not part of what
// measure() times. The message must be encodable, since value() is taken unchecked.
QByteArray streamOf(const SessionMessage& message, int copies)
{
    const QByteArray frame = SessionFramer::frame(message.encode().value());
    QByteArray stream;
    stream.reserve(frame.size() * copies);
    for (int i = 0; i < copies; ++i)
        stream.append(frame);
    return stream;
}

struct Figures {
    double messagesPerSecond;
    // Millions of bytes, not mebibytes, counted on the framed stream.
    double megabytesPerSecond;
};

// Feeds the stream to a single framer, because a message cut by the end of one chunk is completed
// by the next. The count passed in must equal the copies in the stream.
Figures measure(const QByteArray& stream, int messages)
{
    SessionFramer framer;
    qsizetype decoded = 0;
    QElapsedTimer timer;
    timer.start();
    for (qsizetype at = 0; at < stream.size(); at += SessionFramer::kMaximumChunkBytes) {
        // A view into the stream, without copying. The minimum shortens the last chunk, as
        // sliced() must stay within the data.
        const auto chunk = QByteArrayView(stream).sliced(at, std::min(SessionFramer::kMaximumChunkBytes, stream.size() - at));
        const auto result = framer.append(chunk);
        // Ends the whole program, so no figures are printed for a stream that was only partly
        // decoded.
        if (!result.ok()) {
            std::fprintf(stderr, "decoding failed: %s\n", qPrintable(result.error().message));
            std::exit(1);
        }
        // Chunks and messages do not line up: with messages of about 6 KB, a 16 KiB chunk holds
        // two whole ones and part of another.
        decoded += result.value().size();
    }
    // Read before the count is checked, so only chunking, reassembly and decoding are timed.
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // Catches messages lost or left incomplete without an error, which would make the rate
    // meaningless.
    if (decoded != messages) {
        std::fprintf(stderr, "decoded %lld of %d messages\n", qlonglong(decoded), messages);
        std::exit(1);
    }
    return {messages / seconds, stream.size() / seconds / 1e6};
}

} // namespace

int main()
{
    SessionMessage input = SessionMessage::ofKind(QStringLiteral("input"));
    input.text = QStringLiteral("move");
    input.x = 0.4182;
    input.y = 0.7731;

    SessionMessage candidate = SessionMessage::ofKind(QStringLiteral("ice"));
    candidate.text = QStringLiteral("candidate:1 1 udp 2122260223 100.101.102.103 54321 typ host generation 0");
    candidate.index = 0;
    candidate.mid = QStringLiteral("0");

    SessionMessage answer = SessionMessage::ofKind(QStringLiteral("answer"));
    // Filler with the length of a session description; the text itself is not SDP.
    answer.text = QString(6000, u'a');

    SessionMessage directory = SessionMessage::ofKind(QStringLiteral("directory"));
    DeviceDirectory list;
    list.sourceFingerprint = QString(64, u'A');
    list.local = TailnetDevice{QStringLiteral("n0"), QStringLiteral("this-mac"), QStringLiteral("this-mac.example.ts.net."),
                               QStringLiteral("linux"), true, {QStringLiteral("100.64.0.1")}};
    // Each peer has its own names and two addresses, and the flag alternates, so the entries
    // differ from one another.
    for (int i = 0; i < 128; ++i) {
        list.peers.append(TailnetDevice{QStringLiteral("n%1").arg(i + 1), QStringLiteral("peer-%1").arg(i),
                                        QStringLiteral("peer-%1.example.ts.net.").arg(i), QStringLiteral("linux"), i % 2 == 0,
                                        {QStringLiteral("100.64.1.%1").arg(i), QStringLiteral("fd7a:115c:a1e0::%1").arg(i)}});
    }
    directory.directory = list;

    struct Case {
        const char* name;
        SessionMessage message;
        // Falls as the messages grow, which bounds the stream held in memory: 5000 answers of 6 KB
        // take about 30 MB.
        int copies;
    };
    const Case cases[] = {
        {"input move (small)", input, 200000},
        {"ice candidate", candidate, 100000},
        {"answer (6 KB)", answer, 5000},
        {"directory (128 peers)", directory, 500},
    };

    std::printf("%-24s %14s %12s\n", "message", "messages/s", "MB/s");
    for (const Case& c : cases) {
        // The stream is built before measure() starts its timer and is released after the call, so
        // only one case's stream exists at a time.
        const Figures figures = measure(streamOf(c.message, c.copies), c.copies);
        std::printf("%-24s %14.0f %12.1f\n", c.name, figures.messagesPerSecond, figures.megabytesPerSecond);
    }
    return 0;
}
