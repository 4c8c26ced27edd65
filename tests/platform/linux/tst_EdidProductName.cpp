// The product name read from a monitor's EDID base block.
#include "platform/linux/x11/EdidProductName.h"

#include <QTest>

namespace {

// A base block as monitors send it: the header, a detailed timing at 54 and
// three display descriptors after it (a serial number, `name` with tag
// `nameTag`, the range limits). The checksum byte is left at zero, as it is
// not read.
QByteArray edid(const QByteArray& name, quint8 nameTag = 0xfc)
{
    QByteArray block(128, '\0');
    const QByteArray header = QByteArray::fromHex("00ffffffffffff00");
    block.replace(0, header.size(), header);
    // 148.5 MHz pixel clock, so not a display descriptor.
    block[54] = char(0x02);
    block[55] = char(0x3a);
    const auto descriptor = [&block](qsizetype offset, quint8 tag, const QByteArray& text) {
        block[offset + 3] = char(tag);
        block.replace(offset + 5, text.size(), text);
    };
    descriptor(72, 0xff, QByteArrayLiteral("8XK5N23\n     "));
    descriptor(90, nameTag, name);
    descriptor(108, 0xfd, QByteArray::fromHex("384c1e5311000a202020202020"));
    return block;
}

} // namespace

class EdidProductNameTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsTheName_data()
    {
        QTest::addColumn<QByteArray>("edid");
        QTest::addColumn<QString>("name");
        QTest::newRow("ended by a line feed and padded") << edid("DELL U2720Q\n ") << QStringLiteral("DELL U2720Q");
        QTest::newRow("all 13 characters") << edid("LG HDR 4K 27X") << QStringLiteral("LG HDR 4K 27X");
        QTest::newRow("padded without a line feed") << edid("VG27A        ") << QStringLiteral("VG27A");
        QTest::newRow("nothing after the line feed counts") << edid("BenQ\nGW2480 ") << QStringLiteral("BenQ");
        QTest::newRow("bytes that are no printable ASCII are spaces")
            << edid(QByteArray("AB\x01\xff\x7f" "CD\n      ", 13)) << QStringLiteral("AB CD");
        QTest::newRow("a blank name is none") << edid("\n            ") << QString();
        QTest::newRow("no name descriptor") << edid("Unspecified\n ", 0xfe) << QString();
        QTest::newRow("longer blocks: the name is in the first 128 bytes")
            << edid("PHL 272B8Q\n  ") + QByteArray(128, '\x5a') << QStringLiteral("PHL 272B8Q");
        QTest::newRow("cut short") << edid("DELL U2720Q\n ").first(127) << QString();
        QTest::newRow("empty") << QByteArray() << QString();
        QByteArray badHeader = edid("DELL U2720Q\n ");
        badHeader[7] = char(0xff);
        QTest::newRow("not an EDID header") << badHeader << QString();
        // A detailed timing whose bytes happen to carry the tag is not a name.
        QByteArray timing = edid("\n            ");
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
