// Lines from a pipe, as standard input delivers them: split across writes,
// with Windows line ends, overlong, and an unfinished last line at the end.
#include "terminal/LineReader.h"

#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

class LineReaderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsLines_data()
    {
        QTest::addColumn<QByteArrayList>("writes");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("one line") << QByteArrayList{"pair\n"} << QStringList{QStringLiteral("pair")};
        QTest::newRow("two in one write") << QByteArrayList{"pair\nquit\n"}
                                          << QStringList{QStringLiteral("pair"), QStringLiteral("quit")};
        QTest::newRow("one across writes") << QByteArrayList{"appr", "ove con", "trol\n"}
                                           << QStringList{QStringLiteral("approve control")};
        QTest::newRow("carriage return dropped") << QByteArrayList{"stop\r\n"} << QStringList{QStringLiteral("stop")};
        // A line break alone is still a line. A null and an empty QString compare equal, so
        // QString() fits either.
        QTest::newRow("empty line") << QByteArrayList{"\n"} << QStringList{QString()};
        QTest::newRow("unfinished last line") << QByteArrayList{"help\nqu"}
                                              << QStringList{QStringLiteral("help"), QStringLiteral("qu")};
        // The two bytes of one character arrive apart, so decoding has to wait until the line is
        // complete.
        QTest::newRow("UTF-8 across writes") << QByteArrayList{"\xc3", "\xa9\n"} << QStringList{QStringLiteral("\u00e9")};
        // Of the kMaximumLineBytes + 10 letters, the last 10 are dropped up to the line break, and
        // "end" must then arrive as a line of its own.
        QTest::newRow("overlong line cut, its rest dropped")
            << QByteArrayList{QByteArray(LineReader::kMaximumLineBytes + 10, 'a') + "\nend\n"}
            << QStringList{QString(LineReader::kMaximumLineBytes, u'a'), QStringLiteral("end")};
    }

    void readsLines()
    {
        QFETCH(QByteArrayList, writes);
        QFETCH(QStringList, lines);
        int pipe[2];
        QCOMPARE(::pipe(pipe), 0);
        LineReader reader(pipe[0]);
        QStringList read;
        connect(&reader, &LineReader::lineRead, this, [&read](const QString& line) { read.append(line); });
        QSignalSpy ended(&reader, &LineReader::ended);
        for (const QByteArray& bytes : writes) {
            QCOMPARE(::write(pipe[1], bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
            // Gives the reader time to take this piece before the next is written; otherwise the
            // pieces could merge in the pipe and the split would go untested.
            QTest::qWait(20);
        }
        // Pauses between writes are not the end. That comes when the write end is closed, which
        // also releases an unfinished line.
        QVERIFY(ended.isEmpty());
        ::close(pipe[1]);
        QTRY_COMPARE(ended.size(), 1);
        // Compared after ended, when an unfinished line such as "qu" must have been delivered.
        QCOMPARE(read, lines);
        ::close(pipe[0]);
    }
};

QTEST_GUILESS_MAIN(LineReaderTest)
#include "tst_LineReader.moc"
