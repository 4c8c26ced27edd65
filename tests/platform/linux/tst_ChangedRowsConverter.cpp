// Converting only the changed rows gives the same picture as converting the
// whole one, and converts no more than the band that changed: the band told,
// or the one that differs from the source rows of the picture before, and
// the rows a cursor drawn in covered and covers when it moved or took
// another shape.
#include "platform/linux/ChangedRowsConverter.h"

#include <QTest>

#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

// Both sides are even, so the 2x2 blocks that share one chroma pair in NV12 fit exactly. Ten rows
// give five row pairs, the smallest unit a converted band can have.
constexpr QSize kSize{16, 10};
// Rows padded as a compositor's buffers may be.
constexpr int kStride = 16 * 4 + 8;

// One pixel to alter. The row decides which band is expected; the columns vary so that a change is
// noticed at the start, middle or end of a row.
struct Change {
    int row;
    int column;
};

// A picture with a different colour in every pixel.
std::vector<quint8> gradient()
{
    // The loops below write 64 of each row's 72 bytes, so the last 8 keep 0xee as padding.
    std::vector<quint8> pixels(size_t(kStride) * kSize.height(), 0xee);
    for (int y = 0; y < kSize.height(); ++y) {
        for (int x = 0; x < kSize.width(); ++x) {
            quint8* pixel = pixels.data() + y * kStride + x * 4;
            // No value wraps: the largest are 15 * 15 = 225, 9 * 25 = 225 and 15 * 9 = 135. Byte 0
            // alone tells columns apart and byte 1 rows, so a misplaced row or column shows up.
            pixel[0] = quint8(x * 15);
            pixel[1] = quint8(y * 25);
            pixel[2] = quint8(x * y);
            pixel[3] = 0xff;
        }
    }
    return pixels;
}

// Calls libyuv directly on the full picture, so the expected bytes do not depend on the
// converter's own choice of rows.
std::shared_ptr<Nv12Buffer> wholeConversion(const std::vector<quint8>& pixels)
{
    auto picture = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
    libyuv::ARGBToNV12(pixels.data(), kStride, picture->yPlane(), picture->yStride(), picture->uvPlane(),
                       picture->uvStride(), kSize.width(), kSize.height());
    return picture;
}

QByteArray bytes(const Nv12Buffer& picture)
{
    return QByteArray(reinterpret_cast<const char*>(picture.data()), picture.size());
}

// A 3x2 cursor with its hot spot in its top row; another of the same size;
// one larger than the picture.
enum class Shape { arrow, hand, huge };

std::shared_ptr<const CursorImage> shapeOf(Shape shape)
{
    static const auto arrow = std::make_shared<const CursorImage>(
        CursorImage{3, 2, QPoint(1, 0), {0xffff0000, 0x80808080, 0x00000000, 0xff00ff00, 0xff0000ff, 0x40000000}});
    static const auto hand = std::make_shared<const CursorImage>(
        CursorImage{3, 2, QPoint(1, 0), {0xff00ffff, 0xffffffff, 0xff000000, 0x80800080, 0x00000000, 0xff102030}});
    static const auto huge = [] {
        auto image = std::make_shared<CursorImage>(CursorImage{kSize.width() + 4, kSize.height() + 4, QPoint(2, 2), {}});
        image->pixels.assign(size_t(image->width) * size_t(image->height), 0x80402010);
        return std::shared_ptr<const CursorImage>(image);
    }();
    switch (shape) {
    case Shape::arrow:
        return arrow;
    case Shape::hand:
        return hand;
    case Shape::huge:
        return huge;
    }
    return nullptr;
}

// A cursor as a row of the test gives it: hidden, or a shape at a place.
struct Cursor {
    std::optional<QPoint> at;
    Shape shape = Shape::arrow;

    PlacedCursor placed() const { return at ? PlacedCursor{shapeOf(shape), *at} : PlacedCursor{}; }
};

// The whole picture converted with the cursor drawn in.
std::shared_ptr<Nv12Buffer> wholeConversion(std::vector<quint8> pixels, const Cursor& cursor)
{
    if (cursor.at)
        drawCursor({pixels.data(), kSize.width(), kSize.height(), kStride}, *shapeOf(cursor.shape), *cursor.at);
    return wholeConversion(pixels);
}

} // namespace

Q_DECLARE_METATYPE(std::vector<Change>)
Q_DECLARE_METATYPE(Cursor)
Q_DECLARE_METATYPE(std::vector<RowBand>)

class ChangedRowsConverterTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void convertsOnlyTheChangedBand_data()
    {
        QTest::addColumn<std::vector<Change>>("changes");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("end");
        QTest::newRow("top row") << std::vector<Change>{{0, 3}} << 0 << 2;
        QTest::newRow("bottom row") << std::vector<Change>{{9, 15}} << 8 << 10;
        // An odd row takes the even one above it: both share their colour.
        QTest::newRow("odd middle row") << std::vector<Change>{{5, 0}} << 4 << 6;
        QTest::newRow("even middle row") << std::vector<Change>{{4, 7}} << 4 << 6;
        // There is one band, not two: it starts at even row 2 and must include row 7, whose pair
        // is 6 and 7, so it ends at 8, exclusive.
        QTest::newRow("two rows far apart") << std::vector<Change>{{2, 1}, {7, 9}} << 2 << 8;
        QTest::newRow("everywhere") << std::vector<Change>{{0, 0}, {9, 0}} << 0 << 10;
    }

    void convertsOnlyTheChangedBand()
    {
        QFETCH(std::vector<Change>, changes);
        QFETCH(int, first);
        QFETCH(int, end);
        ChangedRowsConverter converter(kSize);
        std::vector<quint8> pixels = gradient();
        QVERIFY(converter.convert(pixels.data(), kStride, std::make_shared<Nv12Buffer>(kSize.width(), kSize.height())));
        QCOMPARE(converter.convertedRows(), (std::vector<RowBand>{{0, kSize.height()}}));

        const std::vector<quint8> before = pixels;
        for (const Change& change : changes)
            pixels[size_t(change.row) * kStride + size_t(change.column) * 4 + 1] ^= 0x80;
        const auto next = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
        std::memset(next->yPlane(), 0, size_t(next->size()));
        QVERIFY(converter.convert(pixels.data(), kStride, next, {before.data(), kStride}));
        QCOMPARE(converter.convertedRows(), (std::vector<RowBand>{{first, end}}));
        QCOMPARE(bytes(*next), bytes(*wholeConversion(pixels)));
    }

    void anUnchangedPictureIsNotConverted()
    {
        ChangedRowsConverter converter(kSize);
        const std::vector<quint8> pixels = gradient();
        QVERIFY(converter.convert(pixels.data(), kStride, std::make_shared<Nv12Buffer>(kSize.width(), kSize.height())));
        const auto untouched = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
        std::memset(untouched->yPlane(), 7, size_t(untouched->size()));
        QVERIFY(!converter.convert(pixels.data(), kStride, untouched, {pixels.data(), kStride}));
        QCOMPARE(bytes(*untouched), QByteArray(untouched->size(), 7));
        // Knowing nothing of the change, it converts the whole picture.
        const auto whole = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
        QVERIFY(converter.convert(pixels.data(), kStride, whole));
        QCOMPARE(converter.convertedRows(), (std::vector<RowBand>{{0, kSize.height()}}));
        QCOMPARE(bytes(*whole), bytes(*wholeConversion(pixels)));
    }

    // A compositor that tells its damage spares the comparison: its band is
    // converted as told, whatever the rows outside it hold.
    void aToldDamageIsConvertedAsTold()
    {
        ChangedRowsConverter converter(kSize);
        std::vector<quint8> pixels = gradient();
        QVERIFY(converter.convert(pixels.data(), kStride, std::make_shared<Nv12Buffer>(kSize.width(), kSize.height())));
        pixels[size_t(5) * kStride + 1] ^= 0x80;
        const auto told = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
        QVERIFY(converter.convert(pixels.data(), kStride, told, {nullptr, 0, RowBand{4, 6}}));
        QCOMPARE(converter.convertedRows(), (std::vector<RowBand>{{4, 6}}));
        QCOMPARE(bytes(*told), bytes(*wholeConversion(pixels)));
        // A band that holds no row changes nothing.
        QVERIFY(!converter.convert(pixels.data(), kStride, std::make_shared<Nv12Buffer>(kSize.width(), kSize.height()),
                                   {nullptr, 0, RowBand{3, 3}}));
    }

    // Which rows are converted when a cursor is drawn in: those the source
    // changed in, and where the cursor was and is when it moved or took
    // another shape; a cursor off the picture counts for nothing. The
    // picture is always the one with the cursor drawn into the whole source.
    void convertsTheRowsTheCursorLeftAndEntered_data()
    {
        QTest::addColumn<Cursor>("before");
        QTest::addColumn<Cursor>("now");
        QTest::addColumn<std::vector<Change>>("changes");
        // The source's buffer says it holds the same picture (mutter's
        // buffer that only moves the cursor), instead of being compared.
        QTest::addColumn<bool>("cursorOnly");
        QTest::addColumn<std::vector<RowBand>>("converted");
        const Cursor atTop{QPoint(5, 1)};
        using Bands = std::vector<RowBand>;
        QTest::newRow("still cursor, still screen") << atTop << atTop << std::vector<Change>{} << false << Bands{};
        QTest::newRow("cursor-only buffer, cursor still") << atTop << atTop << std::vector<Change>{} << true << Bands{};
        QTest::newRow("moved down") << atTop << Cursor{QPoint(5, 6)} << std::vector<Change>{} << false
                                    << Bands{{0, 4}, {6, 8}};
        QTest::newRow("moved down, cursor-only buffer") << atTop << Cursor{QPoint(5, 6)} << std::vector<Change>{} << true
                                                        << Bands{{0, 4}, {6, 8}};
        QTest::newRow("moved sideways") << atTop << Cursor{QPoint(12, 1)} << std::vector<Change>{} << true
                                        << Bands{{0, 4}};
        QTest::newRow("moved a row: the bands merge") << atTop << Cursor{QPoint(5, 2)} << std::vector<Change>{} << true
                                                      << Bands{{0, 4}};
        QTest::newRow("hidden") << atTop << Cursor{} << std::vector<Change>{} << true << Bands{{0, 4}};
        QTest::newRow("shown") << Cursor{} << Cursor{QPoint(5, 6)} << std::vector<Change>{} << true << Bands{{6, 8}};
        QTest::newRow("reshaped in place") << atTop << Cursor{QPoint(5, 1), Shape::hand} << std::vector<Change>{} << true
                                           << Bands{{0, 4}};
        QTest::newRow("off the picture, moved and reshaped")
            << Cursor{QPoint(100, 100)} << Cursor{QPoint(-40, 200), Shape::hand} << std::vector<Change>{} << true
            << Bands{};
        QTest::newRow("partly off the bottom") << atTop << Cursor{QPoint(5, 9)} << std::vector<Change>{} << true
                                               << Bands{{0, 4}, {8, 10}};
        QTest::newRow("partly off the top left") << Cursor{QPoint(5, 6)} << Cursor{QPoint(0, -1)}
                                                 << std::vector<Change>{} << true << Bands{{0, 2}, {6, 8}};
        QTest::newRow("partly off the right") << Cursor{QPoint(5, 6)} << Cursor{QPoint(15, 6)}
                                              << std::vector<Change>{} << true << Bands{{6, 8}};
        QTest::newRow("larger than the picture") << atTop << Cursor{QPoint(0, 0), Shape::huge} << std::vector<Change>{}
                                                 << true << Bands{{0, 10}};
        QTest::newRow("screen changed elsewhere") << atTop << atTop << std::vector<Change>{{8, 3}} << false
                                                  << Bands{{8, 10}};
        QTest::newRow("screen changed under the cursor") << atTop << atTop << std::vector<Change>{{2, 5}} << false
                                                         << Bands{{2, 4}};
        QTest::newRow("screen changed and cursor moved") << atTop << Cursor{QPoint(5, 4)}
                                                         << std::vector<Change>{{8, 0}} << false << Bands{{0, 6}, {8, 10}};
    }

    void convertsTheRowsTheCursorLeftAndEntered()
    {
        QFETCH(Cursor, before);
        QFETCH(Cursor, now);
        QFETCH(std::vector<Change>, changes);
        QFETCH(bool, cursorOnly);
        QFETCH(std::vector<RowBand>, converted);
        ChangedRowsConverter converter(kSize);
        std::vector<quint8> pixels = gradient();
        const auto first = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
        QVERIFY(converter.convert(pixels.data(), kStride, first, {}, before.placed()));
        QCOMPARE(bytes(*first), bytes(*wholeConversion(pixels, before)));

        const std::vector<quint8> source = pixels;
        for (const Change& change : changes)
            pixels[size_t(change.row) * kStride + size_t(change.column) * 4 + 1] ^= 0x80;
        const SourceChange change = cursorOnly ? SourceChange{nullptr, 0, RowBand{}} : SourceChange{source.data(), kStride, {}};
        const auto next = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
        std::memset(next->yPlane(), 0, size_t(next->size()));
        const bool changed = converter.convert(pixels.data(), kStride, next, change, now.placed());
        QCOMPARE(changed, !converted.empty());
        if (!changed)
            return;
        QCOMPARE(converter.convertedRows(), converted);
        QCOMPARE(bytes(*next), bytes(*wholeConversion(pixels, now)));
        // The source is never drawn into.
        std::vector<quint8> expected = source;
        for (const Change& change : changes)
            expected[size_t(change.row) * kStride + size_t(change.column) * 4 + 1] ^= 0x80;
        QVERIFY(pixels == expected);
    }

    // Moves, new shapes and changes of the screen add up across pictures:
    // the cursor is never left behind where it was.
    void aWanderingCursorStaysExact()
    {
        ChangedRowsConverter converter(kSize);
        std::vector<quint8> pixels = gradient();
        const std::vector<Cursor> path{{QPoint(1, 1)}, {QPoint(2, 2)},          {QPoint(2, 2), Shape::hand},
                                       {},             {QPoint(14, 8)},         {QPoint(15, 9), Shape::arrow},
                                       {QPoint(7, 4)}, {QPoint(0, 0), Shape::huge}, {QPoint(3, 5)}};
        for (size_t step = 0; step < path.size(); ++step) {
            const std::vector<quint8> before = pixels;
            if (step % 3 == 2)
                pixels[size_t(step) * kStride + 8] += 40;
            const auto picture = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
            QVERIFY(converter.convert(pixels.data(), kStride, picture, {before.data(), kStride}, path[step].placed()));
            QCOMPARE(bytes(*picture), bytes(*wholeConversion(pixels, path[step])));
        }
    }

    // Changes add up across pictures: each is compared with the last one
    // converted, whose rows came partly from the one before.
    void aSeriesOfChangesStaysExact()
    {
        ChangedRowsConverter converter(kSize);
        std::vector<quint8> pixels = gradient();
        for (int step = 0; step < 12; ++step) {
            const std::vector<quint8> before = pixels;
            pixels[size_t(step % kSize.height()) * kStride + size_t(step) * 4 + 2] += 40;
            const auto picture = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
            QVERIFY(converter.convert(pixels.data(), kStride, picture, {before.data(), kStride}));
            QCOMPARE(bytes(*picture), bytes(*wholeConversion(pixels)));
        }
    }
};

QTEST_GUILESS_MAIN(ChangedRowsConverterTest)
#include "tst_ChangedRowsConverter.moc"
