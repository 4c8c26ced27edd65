/*
 * Checks the filtering rules for signalling messages: which ICE candidates, session descriptions
 * and candidate messages are let through, and how description text is rewritten and read. Small
 * builders produce a candidate line or message that would pass by default, so a row changes just
 * the property it is about. Each test has a data slot that fills a table and a slot of the same
 * base name that runs once per row and compares a single rule's result with the expected column.
 * The tests share no state, so rows and slots can be added or reordered freely.
 */
#include "media/SignallingRules.h"

#include <QTest>

using namespace SignallingRules;

// QTest stores column values by meta type, and this lets SessionMessage be used in addColumn and
// QFETCH below. The macro has to stand outside any namespace, which is why it precedes the
// anonymous one.
Q_DECLARE_METATYPE(SessionMessage)

namespace {

// Builds a candidate whose defaults, UDP and host, are the accepted ones, so a row that passes
// only an address tests the address alone.
QString candidate(const QString& address, const QString& transport = QStringLiteral("udp"),
                  const QString& type = QStringLiteral("host"))
{
    return QStringLiteral("candidate:1 1 %1 2122260223 %2 54321 typ %3 generation 0").arg(transport, address, type);
}

// The text is set here even when it is empty, so a message without text can't be built directly;
// candidateMessages() clears an empty one afterwards. Passing std::nullopt leaves index or mid
// absent, which is different from 0 or an empty string.
SessionMessage iceMessage(const QString& text, std::optional<qint32> index = 0, std::optional<QString> mid = QStringLiteral("0"))
{
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("ice"));
    message.text = text;
    message.index = index;
    message.mid = std::move(mid);
    return message;
}

SessionMessage description(const QString& kind, const QString& text)
{
    SessionMessage message = SessionMessage::ofKind(kind);
    message.text = text;
    return message;
}

// A description of exactly `bytes` UTF-8 bytes that carries the fingerprint line.
QString descriptionOfSize(qsizetype bytes)
{
    const QString head = QStringLiteral("v=0\r\n") + kFingerprintAttribute + QStringLiteral("AB:CD\r\n");
    // The filler is ASCII, one byte per character, so the missing byte count is also the character
    // count. This holds only while bytes is at least the size of the head.
    return head + QString(bytes - head.toUtf8().size(), u'x');
}

} // namespace

// Qt Test finds the slots through the meta object and pairs each one with the slot named the same
// plus "_data". A QFETCH must repeat its column's name and exact type, or the test fails at run
// time rather than at compile time.
class SignallingRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void candidates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("tailnet v4") << candidate(QStringLiteral("100.127.0.5")) << false << true;
        QTest::newRow("tailnet v6") << candidate(QStringLiteral("fd7a:115c:a1e0::5")) << false << true;
        QTest::newRow("upper-case UDP") << candidate(QStringLiteral("100.101.1.2"), QStringLiteral("UDP")) << false << true;
        QTest::newRow("LAN") << candidate(QStringLiteral("192.168.1.5")) << false << false;
        QTest::newRow("above 100.64/10") << candidate(QStringLiteral("100.128.0.1")) << false << false;
        QTest::newRow("below 100.64/10") << candidate(QStringLiteral("100.63.0.1")) << false << false;
        QTest::newRow("neighbour v6 block") << candidate(QStringLiteral("fd7a:115c:a1e1::5")) << false << false;
        QTest::newRow("loopback v4 outside loopback mode") << candidate(QStringLiteral("127.0.0.1")) << false << false;
        QTest::newRow("loopback v6 outside loopback mode") << candidate(QStringLiteral("::1")) << false << false;
        QTest::newRow("loopback v4 in loopback mode") << candidate(QStringLiteral("127.0.0.1")) << true << true;
        QTest::newRow("loopback v6 in loopback mode") << candidate(QStringLiteral("::1")) << true << true;
        // Loopback mode replaces the accepted addresses instead of adding to them: a tailnet
        // address that passes otherwise is refused here.
        QTest::newRow("tailnet in loopback mode") << candidate(QStringLiteral("100.101.1.2")) << true << false;
        QTest::newRow("multicast DNS name") << candidate(QStringLiteral("4f1c0a.local")) << false << false;
        QTest::newRow("TCP") << candidate(QStringLiteral("100.101.1.2"), QStringLiteral("tcp")) << false << false;
        QTest::newRow("server reflexive") << candidate(QStringLiteral("100.101.1.2"), QStringLiteral("udp"), QStringLiteral("srflx")) << false << false;
        QTest::newRow("relay") << candidate(QStringLiteral("100.101.1.2"), QStringLiteral("udp"), QStringLiteral("relay")) << false << false;
        // The type is compared with case, unlike the transport, where "UDP" passes.
        QTest::newRow("upper-case HOST") << candidate(QStringLiteral("100.101.1.2"), QStringLiteral("udp"), QStringLiteral("HOST")) << false << false;
        // Runs of spaces count as one separator; if empty fields were kept, the address would no
        // longer be in fifth place.
        QTest::newRow("multiple spaces") << QStringLiteral("candidate:1  1   udp 2122260223    100.101.1.2 54321  typ host") << false << true;
        // Eight fields is the minimum: the type is the eighth, and the trailing "generation 0" of
        // the builder is optional. The next row drops the type and is refused.
        QTest::newRow("exactly eight fields") << QStringLiteral("candidate:1 1 udp 1 100.101.1.2 54321 typ host") << false << true;
        QTest::newRow("seven fields") << QStringLiteral("candidate:1 1 udp 1 100.101.1.2 54321 typ") << false << false;
        // A tab doesn't separate fields. Split at spaces alone, this text has seven fields, as
        // "candidate:1" and "1" stay joined.
        QTest::newRow("tab separated") << QStringLiteral("candidate:1\t1 udp 1 100.101.1.2 54321 typ host") << false << false;
        // The candidate before the added characters is acceptable by itself, so this row and the
        // next two fail only because of the line break, separator or NUL. A line feed would
        // otherwise let one candidate carry a second description line.
        QTest::newRow("line feed inside") << candidate(QStringLiteral("100.101.1.2")) + QStringLiteral("\na=x") << false << false;
        QTest::newRow("line separator inside") << candidate(QStringLiteral("100.101.1.2")) + QChar(0x2028) << false << false;
        QTest::newRow("NUL inside") << candidate(QStringLiteral("100.101.1.2")) + QChar(0) << false << false;
        QTest::newRow("empty") << QString() << false << false;
    }

    void candidates()
    {
        QFETCH(QString, text);
        QFETCH(bool, loopback);
        QFETCH(bool, accepted);
        QCOMPARE(acceptCandidate(text, loopback), accepted);
    }

    void sanitizing_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<QString>("output");

        // Plain literals work in these rows because QTest turns a const char* into a QString,
        // which matches the column type.
        QTest::newRow("LF only") << "v=0\no=- 1 2 IN IP4 0.0.0.0\n\ns=-\n" << false << "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n";
        QTest::newRow("CR LF kept, no blank lines") << "v=0\r\n\r\ns=-\r\n" << false << "v=0\r\ns=-\r\n";
        // U+2028 and U+0085 end a line just as LF does, and the tab, spaces and no-break space
        // around "s=-" are trimmed away.
        QTest::newRow("other newlines and trimming")
            << QStringLiteral("v=0\u2028\t s=- \u00a0\u0085t=0 0\u000b") << false << "v=0\r\ns=-\r\nt=0 0\r\n";
        QTest::newRow("no final newline") << "v=0" << false << "v=0\r\n";
        // Empty input stays empty; the CR LF added to an unterminated last line isn't added here.
        QTest::newRow("empty") << "" << false << "";
        // Of the four candidates only the tailnet one over UDP survives, with its upper-case
        // transport unchanged. The other lines keep their order.
        QTest::newRow("candidate lines filtered")
            << QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\n") + QStringLiteral("a=") + candidate(QStringLiteral("192.168.1.5"))
                   + QStringLiteral("\na=") + candidate(QStringLiteral("100.101.1.2"), QStringLiteral("UDP"))
                   + QStringLiteral("\na=") + candidate(QStringLiteral("100.101.1.2"), QStringLiteral("udp"), QStringLiteral("srflx"))
                   + QStringLiteral("\na=") + candidate(QStringLiteral("100.101.1.2"), QStringLiteral("tcp"))
                   + QStringLiteral("\na=mid:0\n")
            << false
            << QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=") + candidate(QStringLiteral("100.101.1.2"), QStringLiteral("UDP"))
                   + QStringLiteral("\r\na=mid:0\r\n");
        QTest::newRow("loopback mode keeps loopback only")
            << QStringLiteral("a=") + candidate(QStringLiteral("127.0.0.1")) + QStringLiteral("\na=") + candidate(QStringLiteral("100.101.1.2"))
            << true << QStringLiteral("a=") + candidate(QStringLiteral("127.0.0.1")) + QStringLiteral("\r\n");
        // Trimming has to come before the candidate check; otherwise the leading spaces would hide
        // "a=candidate:" and the refused address would remain in the output.
        QTest::newRow("indented candidate line is still filtered")
            << QStringLiteral("  a=") + candidate(QStringLiteral("10.0.0.1")) + QStringLiteral("\nv=0") << false << "v=0\r\n";
    }

    void sanitizing()
    {
        QFETCH(QString, input);
        QFETCH(bool, loopback);
        QFETCH(QString, output);
        QCOMPARE(sanitizeDescription(input, loopback), output);
        // Sanitising is stable: a second pass changes nothing.
        QCOMPARE(sanitizeDescription(output, loopback), output);
    }

    void descriptions_data()
    {
        QTest::addColumn<SessionMessage>("message");
        QTest::addColumn<bool>("hostRole");
        QTest::addColumn<bool>("remoteDescriptionSet");
        QTest::addColumn<bool>("accepted");

        // The size limit is exclusive: 119,999 bytes pass and 120,000 don't.
        QTest::newRow("answer of 119,999 bytes") << description(QStringLiteral("answer"), descriptionOfSize(119'999)) << true << false << true;
        QTest::newRow("answer of 120,000 bytes") << description(QStringLiteral("answer"), descriptionOfSize(120'000)) << true << false << false;
        // Each é takes two bytes in UTF-8, so 119,990 + 5 × 2 = 120,000 bytes and the text is
        // refused, although it has only 119,995 characters.
        QTest::newRow("size counted in UTF-8") << description(QStringLiteral("answer"), descriptionOfSize(119'990) + QString(5, u'é')) << true << false << false;
        // The direction depends on the role: a host takes answers but no offers, and a client
        // takes the same offer in the next row.
        QTest::newRow("offer to the host") << description(QStringLiteral("offer"), descriptionOfSize(500)) << true << false << false;
        QTest::newRow("offer to a client") << description(QStringLiteral("offer"), descriptionOfSize(500)) << false << false << true;
        // Identical in kind to an acceptable answer; only the remote description already being set
        // makes it fail.
        QTest::newRow("second answer") << description(QStringLiteral("answer"), descriptionOfSize(500)) << true << true << false;
        QTest::newRow("no fingerprint line") << description(QStringLiteral("answer"), QStringLiteral("v=0\r\na=fingerprint:sha-1 AB\r\n")) << true << false << false;
        QTest::newRow("fingerprint without its space") << description(QStringLiteral("answer"), QStringLiteral("a=fingerprint:sha-256")) << true << false << false;
        QTest::newRow("no text") << SessionMessage::ofKind(QStringLiteral("answer")) << true << false << false;
    }

    void descriptions()
    {
        QFETCH(SessionMessage, message);
        QFETCH(bool, hostRole);
        QFETCH(bool, remoteDescriptionSet);
        QFETCH(bool, accepted);
        QCOMPARE(acceptDescription(message, hostRole, remoteDescriptionSet), accepted);
    }

    void answersTakingVideo_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("takesVideo");
        const QString head = QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n");
        QTest::newRow("receiving") << head + QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n") << true;
        QTest::newRow("sending and receiving") << head + QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendrecv\r\n") << true;
        // In SDP a port of 0 means the media line was rejected, so the direction below it no
        // longer matters.
        QTest::newRow("port 0") << head + QStringLiteral("m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n") << false;
        QTest::newRow("inactive") << head + QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=inactive\r\n") << false;
        QTest::newRow("send-only") << head + QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\n") << false;
        QTest::newRow("no video line") << head + QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n") << false;
        // Attributes belong to the media line above them. A search running on to the end of the
        // text would meet the audio line's "a=inactive" and wrongly give false.
        QTest::newRow("direction of a later line ignored")
            << head + QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\nm=audio 9 RTP 0\r\na=inactive\r\n")
            << true;
    }

    void answersTakingVideo()
    {
        QFETCH(QString, answer);
        QFETCH(bool, takesVideo);
        QCOMPARE(answerReceivesVideo(answer), takesVideo);
    }

    void mediaIdentifiers_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QStringList>("identifiers");
        QTest::newRow("one video line") << QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\n")
                                        << QStringList{QStringLiteral("video0")};
        QTest::newRow("two lines, in order")
            << QStringLiteral("v=0\r\nm=video 9 X 96\r\na=mid:0\r\nm=audio 9 X 111\r\na=mid:1\r\n")
            << QStringList{QStringLiteral("0"), QStringLiteral("1")};
        // A media line without a mid still yields an entry, an empty string, so a position in the
        // list stays equal to the index of the media line.
        QTest::newRow("line without one") << QStringLiteral("v=0\r\nm=video 9 X 96\r\nm=audio 9 X 111\r\na=mid:a\r\n")
                                          << QStringList{QString(), QStringLiteral("a")};
        QTest::newRow("session-level mid is no line's") << QStringLiteral("a=mid:x\r\nm=video 9 X 96\r\n")
                                                         << QStringList{QString()};
        QTest::newRow("first mid of a line counts") << QStringLiteral("m=video 9 X 96\r\na=mid:a\r\na=mid:b\r\n")
                                                     << QStringList{QStringLiteral("a")};
        QTest::newRow("no media") << QStringLiteral("v=0\r\n") << QStringList{};
    }

    void mediaIdentifiers()
    {
        QFETCH(QString, description);
        QFETCH(QStringList, identifiers);
        // The qualification is required: inside the class the plain name finds this slot, which
        // hides the function brought in by the using directive.
        QCOMPARE(SignallingRules::mediaIdentifiers(description), identifiers);
    }

    void candidateMessages_data()
    {
        QTest::addColumn<SessionMessage>("message");
        QTest::addColumn<bool>("accepted");
        const QString good = candidate(QStringLiteral("100.101.1.2"));
        QTest::newRow("index 0, mid 0") << iceMessage(good) << true;
        // Indexes from 0 to 8 are accepted; 9 and -1 are the first values outside, and a missing
        // index is refused too, while a missing mid is fine.
        QTest::newRow("index 8") << iceMessage(good, 8) << true;
        QTest::newRow("index 9") << iceMessage(good, 9) << false;
        QTest::newRow("index -1") << iceMessage(good, -1) << false;
        QTest::newRow("no index") << iceMessage(good, std::nullopt) << false;
        QTest::newRow("no mid") << iceMessage(good, 0, std::nullopt) << true;
        QTest::newRow("31-character mid") << iceMessage(good, 0, QString(31, u'm')) << true;
        QTest::newRow("32-character mid") << iceMessage(good, 0, QString(32, u'm')) << false;
        // Each "e" plus combining accent is two UTF-16 units, so size() would be 62. The row
        // passes because the limit of 31 counts characters as a reader sees them.
        QTest::newRow("31 accented characters") << iceMessage(good, 0, QStringLiteral("e\u0301").repeated(31)) << true;
        // The padding extends the trailing "0" of the candidate, a field after the type, so the
        // contents stay acceptable and only the length decides: 2047 passes, 2048 doesn't.
        QTest::newRow("2047 characters") << iceMessage(good + QString(2047 - good.size(), u'x'), 0) << true;
        QTest::newRow("2048 characters") << iceMessage(good + QString(2048 - good.size(), u'x'), 0) << false;
        QTest::newRow("refused candidate") << iceMessage(candidate(QStringLiteral("192.168.1.5"))) << false;
        QTest::newRow("no text") << iceMessage(QString(), 0) << false;
    }

    void candidateMessages()
    {
        QFETCH(SessionMessage, message);
        QFETCH(bool, accepted);
        // Turns the empty text of the "no text" row into an absent one, which iceMessage() can't
        // produce. Without this the row would test an empty string instead.
        if (message.text && message.text->isEmpty())
            message.text.reset();
        QCOMPARE(acceptCandidateMessage(message, false), accepted);
    }
};

// Supplies a main() with a QCoreApplication and no GUI, so no display is needed. The moc file is
// included after it because the Q_OBJECT class is defined in this source file rather than in a
// header.
QTEST_GUILESS_MAIN(SignallingRulesTest)
#include "tst_SignallingRules.moc"
