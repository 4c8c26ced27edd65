#include "platform/linux/CursorOverlay.h"

#include <QTest>

#include <vector>

namespace {

constexpr int kWidth = 6;
constexpr int kHeight = 4;
constexpr quint8 kBackground = 0x40;

// A 3x2 cursor: opaque red, half-transparent white (premultiplied), fully
// transparent; then opaque green, opaque blue, opaque black. Hot spot at its
// second column of the first row.
CursorImage testCursor()
{
    return {3, 2, QPoint(1, 0), {0xffff0000, 0x80808080, 0x00000000, 0xff00ff00, 0xff0000ff, 0xff000000}};
}

// Each pixel as 0xRRGGBB, row by row.
using Pixels = std::vector<quint32>;

Pixels draw(const CursorImage& cursor, QPoint pointer)
{
    // Exactly the picture's size, so that a write outside it is a heap overflow.
    std::vector<quint8> bytes(size_t(kWidth) * kHeight * 4, kBackground);
    drawCursor({bytes.data(), kWidth, kHeight, kWidth * 4}, cursor, pointer);
    Pixels pixels;
    for (size_t i = 0; i < bytes.size(); i += 4)
        pixels.push_back(quint32(bytes[i + 2]) << 16 | quint32(bytes[i + 1]) << 8 | bytes[i]);
    return pixels;
}

Pixels background()
{
    return Pixels(size_t(kWidth) * kHeight, 0x404040);
}

} // namespace

class CursorOverlayTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void blendsAtTheHotSpot()
    {
        Pixels expected = background();
        // Hot spot at (2, 1): the cursor's top-left corner lands on (1, 1).
        expected[1 * kWidth + 1] = 0xff0000;
        // 0x80 of white over 0x40: 0x80 + 0x40 * 0x7f / 0xff = 0xa0.
        expected[1 * kWidth + 2] = 0xa0a0a0;
        expected[2 * kWidth + 1] = 0x00ff00;
        expected[2 * kWidth + 2] = 0x0000ff;
        expected[2 * kWidth + 3] = 0x000000;
        QCOMPARE(draw(testCursor(), QPoint(2, 1)), expected);
    }

    void clipsAtEveryEdge_data()
    {
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<QList<int>>("redAt");
        QTest::addColumn<QList<int>>("blueAt");
        // Red is the cursor's top-left pixel, blue its bottom middle one.
        QTest::newRow("left edge") << QPoint(0, 0) << QList<int>{} << QList<int>{kWidth + 0};
        QTest::newRow("top-left corner outside") << QPoint(-1, -1) << QList<int>{} << QList<int>{};
        QTest::newRow("right edge") << QPoint(kWidth - 1, 2) << QList<int>{2 * kWidth + kWidth - 2}
                                    << QList<int>{3 * kWidth + kWidth - 1};
        QTest::newRow("bottom edge") << QPoint(3, kHeight - 1) << QList<int>{(kHeight - 1) * kWidth + 2}
                                     << QList<int>{};
        QTest::newRow("far outside") << QPoint(1000, -1000) << QList<int>{} << QList<int>{};
        QTest::newRow("beyond the right") << QPoint(kWidth + 1, 0) << QList<int>{} << QList<int>{};
    }

    void clipsAtEveryEdge()
    {
        QFETCH(QPoint, pointer);
        QFETCH(QList<int>, redAt);
        QFETCH(QList<int>, blueAt);
        const Pixels pixels = draw(testCursor(), pointer);
        for (size_t i = 0; i < pixels.size(); ++i) {
            if (redAt.contains(int(i)))
                QCOMPARE(pixels[i], 0xff0000u);
            else if (blueAt.contains(int(i)))
                QCOMPARE(pixels[i], 0x0000ffu);
            else
                QVERIFY2(pixels[i] != 0xff0000u && pixels[i] != 0x0000ffu, qPrintable(QString::number(i)));
        }
    }

    void ignoresACursorWithTooFewPixels()
    {
        CursorImage cursor = testCursor();
        cursor.pixels.pop_back();
        QCOMPARE(draw(cursor, QPoint(2, 1)), background());
    }
};

QTEST_GUILESS_MAIN(CursorOverlayTest)
#include "tst_CursorOverlay.moc"
