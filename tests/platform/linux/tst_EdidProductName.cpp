// The product name read from a monitor's EDID base block.
#include "platform/linux/x11/EdidProductName.h"
#include "support/EdidBlock.h"

#include <QTest>

// Each row passes a block built by edidBlock() to edidProductName() and compares the text. An
// empty expected name means that none was found.
class EdidProductNameTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsTheName_data()
    {
        QTest::addColumn<QByteArray>("edid");
        QTest::addColumn<QString>("name");
        QTest::newRow("ended by a line feed and padded") << edidBlock("DELL U2720Q\n ") << QStringLiteral("DELL U2720Q");
        // The text fills its field, so no line feed marks the end and the reader has to stop at
        // the field's length.
        QTest::newRow("all 13 characters") << edidBlock("LG HDR 4K 27X") << QStringLiteral("LG HDR 4K 27X");
        QTest::newRow("padded without a line feed") << edidBlock("VG27A        ") << QStringLiteral("VG27A");
        QTest::newRow("nothing after the line feed counts") << edidBlock("BenQ\nGW2480 ") << QStringLiteral("BenQ");
        // The three bytes between AB and CD become spaces, and the run shrinks to one. The literal
        // is split because C and D would otherwise be read as more hex digits of \x7f.
        QTest::newRow("bytes that are no printable ASCII are spaces")
            << edidBlock(QByteArray("AB\x01\xff\x7f" "CD\n      ", 13)) << QStringLiteral("AB CD");
        QTest::newRow("a blank name is none") << edidBlock("\n            ") << QString();
        QTest::newRow("no name descriptor") << edidBlock("Unspecified\n ", 0xfe) << QString();
        QTest::newRow("longer blocks: the name is in the first 128 bytes")
            << edidBlock("PHL 272B8Q\n  ") + QByteArray(128, '\x5a') << QStringLiteral("PHL 272B8Q");
        // One byte short of a base block is enough to give no name.
        QTest::newRow("cut short") << edidBlock("DELL U2720Q\n ").first(127) << QString();
        QTest::newRow("empty") << QByteArray() << QString();
        QByteArray badHeader = edidBlock("DELL U2720Q\n ");
        // Byte 7 is the last of the fixed EDID header, where a zero belongs.
        badHeader[7] = char(0xff);
        QTest::newRow("not an EDID header") << badHeader << QString();
        // A detailed timing whose bytes happen to carry the tag is not a name.
        QByteArray timing = edidBlock("\n            ");
        // The first 18-byte descriptor starts at 54, so its tag is at 57 and its text at 59. The
        // real name is blank, so "Fake" could only come from here.
        timing[57] = char(0xfc);
        timing.replace(59, 4, "Fake");
        QTest::newRow("a timing is no descriptor") << timing << QString();
    }

    void readsTheName()
    {
        QFETCH(QByteArray, edid);
        QFETCH(QString, name);
        QCOMPARE(edidProductName(edid), name);
    }
};

QTEST_APPLESS_MAIN(EdidProductNameTest)
#include "tst_EdidProductName.moc"
