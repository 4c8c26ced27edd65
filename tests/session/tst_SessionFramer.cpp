/*
 * Checks how a byte stream is cut back into session messages, where each frame is a 4-byte
 * big-endian length followed by that many bytes of JSON. append() takes a chunk of any split,
 * returns the messages it completes and keeps the rest, which bufferedBytes() reports. The tests
 * feed it frames cut at awkward places, lengths on both sides of the limits and broken frames
 * behind good ones. The helpers build frames by hand, so that append() is not tested against the
 * class's own frame().
 */
#include "session/SessionFramer.h"

#include <QTest>
#include <QtEndian>

namespace {

// The bytes may start uninitialized because writing a quint32 fills all four. 131072, for example,
// becomes 00 02 00 00.
QByteArray header(quint32 length)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(length, bytes.data());
    return bytes;
}

// The length counts the JSON only, not the 4 bytes of the header itself.
QByteArray frameOf(const QByteArray& json)
{
    return header(quint32(json.size())) + json;
}

// 27 bytes of JSON, so 31 bytes as a frame.
QByteArray pingFrame()
{
    return frameOf(R"({"kind":"ping","version":1})");
}

// A valid message whose JSON is exactly `bytes` long, padded with a text field.
QByteArray jsonOfSize(qsizetype bytes)
{
    // Prefix and suffix take 36 + 2 = 38 bytes, so a size of 131072 leaves 131034 letters for the
    // text. `bytes` must not be less than 38.
    const QByteArray prefix = R"({"kind":"offer","version":1,"text":")";
    const QByteArray suffix = "\"}";
    return prefix + QByteArray(bytes - prefix.size() - suffix.size(), 'a') + suffix;
}

QStringList kinds(const QList<SessionMessage>& messages)
{
    QStringList list;
    for (const SessionMessage& m : messages)
        list.append(m.kind);
    return list;
}

} // namespace

// Each test that parses makes its own framer, so no held bytes carry over from one to the next.
class SessionFramerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Any split of a stream of frames yields the same messages in the same order.
    void reassemblesAcrossChunkBoundaries_data()
    {
        QTest::addColumn<int>("chunkSize");
        // The sizes put the cuts at different places: below 4 the length itself is split, 4 ends
        // right after the first header, 31 is exactly one ping frame, and 4096 takes the whole
        // stream at once.
        for (int size : {1, 2, 3, 4, 5, 7, 31, 4096})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }

    void reassemblesAcrossChunkBoundaries()
    {
        QFETCH(int, chunkSize);
        const QByteArray stream = pingFrame() + frameOf(R"({"kind":"pong","version":1})")
            + frameOf(R"({"kind":"hello","version":1,"text":"display"})");
        SessionFramer framer;
        QStringList seen;
        for (qsizetype at = 0; at < stream.size(); at += chunkSize) {
            // The last chunk may be shorter, and sliced() must not reach past the end. The stream
            // has 31 + 31 + 49 = 111 bytes, so with chunks of 7 the last one has 6.
            const auto result = framer.append(QByteArrayView(stream).sliced(at, std::min<qsizetype>(chunkSize, stream.size() - at)));
            QVERIFY(result.ok());
            seen += kinds(result.value());
        }
        QCOMPARE(seen, (QStringList{QStringLiteral("ping"), QStringLiteral("pong"), QStringLiteral("hello")}));
        // Nothing may be left over once the last frame is complete.
        QCOMPARE(framer.bufferedBytes(), 0);
    }

    // Two of the four length bytes are not an error. They are held, no message comes out, and the
    // next chunk continues from there.
    void chunkEndingInsideTheLength()
    {
        SessionFramer framer;
        const QByteArray frame = pingFrame();
        auto first = framer.append(frame.left(2));
        QVERIFY(first.ok());
        QVERIFY(first.value().isEmpty());
        QCOMPARE(framer.bufferedBytes(), 2);
        auto second = framer.append(frame.mid(2));
        QVERIFY(second.ok());
        QCOMPARE(kinds(second.value()), QStringList{QStringLiteral("ping")});
    }

    void twoFramesAndThreeBytesOfAThird()
    {
        SessionFramer framer;
        const QByteArray third = frameOf(R"({"kind":"stop","version":1})");
        // Both complete frames come out of one call, while the 3 bytes of the third, not even a
        // full header, wait for the next.
        const auto result = framer.append(pingFrame() + frameOf(R"({"kind":"pong","version":1})") + third.left(3));
        QVERIFY(result.ok());
        QCOMPARE(kinds(result.value()), (QStringList{QStringLiteral("ping"), QStringLiteral("pong")}));
        QCOMPARE(framer.bufferedBytes(), 3);
        const auto rest = framer.append(third.mid(3));
        QCOMPARE(kinds(rest.value()), QStringList{QStringLiteral("stop")});
    }

    // A length is judged as soon as its 4 bytes are there, without waiting for the body. 1 and
    // 131072 are the ends of the valid range, and 0xffffffff would look like -1 if it were read as
    // a signed number.
    void lengthLimits_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<bool>("valid");
        QTest::newRow("length 0") << header(0) << false;
        QTest::newRow("length 131073, body not yet there") << header(131073) << false;
        QTest::newRow("length 0xffffffff") << header(0xffffffffu) << false;
        QTest::newRow("length 131072, body not yet there") << header(131072) << true;
        QTest::newRow("length 1, body not yet there") << header(1) << true;
    }

    void lengthLimits()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(bool, valid);
        SessionFramer framer;
        const auto result = framer.append(chunk);
        QCOMPARE(result.ok(), valid);
        if (!valid)
            QCOMPARE(result.error().message, QStringLiteral("Invalid session message length"));
    }

    void largestFrameIsAccepted()
    {
        SessionFramer framer;
        const QByteArray frame = frameOf(jsonOfSize(131072));
        QList<SessionMessage> messages;
        // The frame of 131076 bytes is fed in pieces of at most kMaximumChunkBytes. The messages
        // are collected over all calls, so the size check below also shows that none came out
        // early or twice.
        for (qsizetype at = 0; at < frame.size(); at += SessionFramer::kMaximumChunkBytes) {
            auto result = framer.append(QByteArrayView(frame).sliced(at, std::min(SessionFramer::kMaximumChunkBytes, frame.size() - at)));
            QVERIFY(result.ok());
            messages += result.value();
        }
        QCOMPARE(messages.size(), 1);
        // 38 is the JSON around the text, as built by jsonOfSize().
        QCOMPARE(messages.first().text->size(), 131072 - 38);
    }

    void receiveLimit_data()
    {
        QTest::addColumn<qsizetype>("chunkBytes");
        QTest::addColumn<bool>("valid");
        // The most that may be held and incoming together is 147460 bytes, which is a largest
        // frame of 131076 plus 16384.
        QTest::newRow("16384 more: 147459 in total") << qsizetype(16384) << true;
        QTest::newRow("16385 more: 147460 in total") << qsizetype(16385) << true;
        QTest::newRow("16386 more: 147461 in total") << qsizetype(16386) << false;
    }

    // 131075 bytes held: the header and most of a largest frame.
    void receiveLimit()
    {
        QFETCH(qsizetype, chunkBytes);
        QFETCH(bool, valid);
        SessionFramer framer;
        const QByteArray frame = frameOf(jsonOfSize(131072));
        // One byte short of the whole frame of 131076 bytes, so the frame stays in the buffer.
        QVERIFY(framer.append(QByteArrayView(frame).first(131075)).ok());
        QCOMPARE(framer.bufferedBytes(), 131075);
        // The rest of the frame, then bytes of a following frame that are not yet complete.
        const QByteArray chunk = frame.mid(131075) + header(131072) + QByteArray(chunkBytes, 'x');
        // Cut back to chunkBytes, so the chunk is the 1 missing byte, a valid header of 4 and
        // filler for the rest. The limit is applied to the sum before parsing: the first byte
        // would complete the held frame and free its space, yet 16386 bytes are still refused.
        const auto result = framer.append(QByteArrayView(chunk).first(chunkBytes));
        QCOMPARE(result.ok(), valid);
        if (valid) {
            QCOMPARE(result.value().size(), 1);
        } else {
            QCOMPARE(result.error().message, QStringLiteral("Session receive limit exceeded"));
            QCOMPARE(framer.bufferedBytes(), 131075); // not appended
        }
    }

    // A failure anywhere in a chunk delivers nothing and leaves the buffer as it was.
    void failureIsAllOrNothing_data()
    {
        QTest::addColumn<QByteArray>("tail");
        // Only has to occur somewhere in the message, which is why the last two rows name just the
        // missing field.
        QTest::addColumn<QString>("error");
        QTest::newRow("then length 0") << header(0) << "Invalid session message length";
        QTest::newRow("then oversized length") << header(200000) << "Invalid session message length";
        QTest::newRow("then not JSON") << frameOf("nope") << "Invalid JSON";
        QTest::newRow("then no kind") << frameOf(R"({"version":1})") << "kind";
        QTest::newRow("then no version") << frameOf(R"({"kind":"ping"})") << "version";
    }

    void failureIsAllOrNothing()
    {
        QFETCH(QByteArray, tail);
        QFETCH(QString, error);
        SessionFramer framer;
        const QByteArray frame = pingFrame();
        QVERIFY(framer.append(frame.left(5)).ok());
        // Completes the held ping and adds a second one before the bad tail. Both could be
        // decoded, but neither may be delivered, and the buffer has to go back to the 5 bytes it
        // held before the call.
        const auto result = framer.append(frame.mid(5) + pingFrame() + tail);
        QVERIFY(!result.ok());
        QVERIFY2(result.error().message.contains(error), qPrintable(result.error().message));
        QCOMPARE(framer.bufferedBytes(), 5);
    }

    // An empty chunk succeeds without messages, and the 3 bytes already held stay.
    void emptyChunkChangesNothing()
    {
        SessionFramer framer;
        QVERIFY(framer.append(pingFrame().left(3)).ok());
        const auto result = framer.append(QByteArrayView());
        QVERIFY(result.ok());
        QVERIFY(result.value().isEmpty());
        QCOMPARE(framer.bufferedBytes(), 3);
    }

    void frameWritesABigEndianLength()
    {
        // 300 is 0x012c, which needs two bytes and so shows the byte order: little-endian would
        // give 2c010000. The content is not JSON, so frame() is expected to pass the body through
        // without parsing it.
        const QByteArray json(300, 'j');
        const QByteArray frame = SessionFramer::frame(json);
        QCOMPARE(frame.size(), 304);
        QCOMPARE(frame.left(4), QByteArray::fromHex("0000012c"));
        QCOMPARE(frame.mid(4), json);
    }
};

QTEST_GUILESS_MAIN(SessionFramerTest)
#include "tst_SessionFramer.moc"
