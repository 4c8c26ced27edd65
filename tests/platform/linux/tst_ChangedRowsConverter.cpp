// Converting only the changed rows gives the same picture as converting the
// whole one, and converts no more than the band that changed: the band told,
// or the one that differs from the source rows of the picture before.
#include "platform/linux/ChangedRowsConverter.h"

#include <QTest>

#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <vector>

namespace {

constexpr QSize kSize{16, 10};
// Rows padded as a compositor's buffers may be.
constexpr int kStride = 16 * 4 + 8;

struct Change {
    int row;
    int column;
};

// A picture with a different colour in every pixel.
std::vector<quint8> gradient()
{
    std::vector<quint8> pixels(size_t(kStride) * kSize.height(), 0xee);
    for (int y = 0; y < kSize.height(); ++y) {
        for (int x = 0; x < kSize.width(); ++x) {
            quint8* pixel = pixels.data() + y * kStride + x * 4;
            pixel[0] = quint8(x * 15);
            pixel[1] = quint8(y * 25);
            pixel[2] = quint8(x * y);
            pixel[3] = 0xff;
        }
    }
    return pixels;
}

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

} // namespace

Q_DECLARE_METATYPE(std::vector<Change>)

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
        QCOMPARE(converter.firstConvertedRow(), 0);
        QCOMPARE(converter.endConvertedRow(), kSize.height());

        const std::vector<quint8> before = pixels;
        for (const Change& change : changes)
            pixels[size_t(change.row) * kStride + size_t(change.column) * 4 + 1] ^= 0x80;
        const auto next = std::make_shared<Nv12Buffer>(kSize.width(), kSize.height());
        std::memset(next->yPlane(), 0, size_t(next->size()));
        QVERIFY(converter.convert(pixels.data(), kStride, next, {before.data(), kStride}));
        QCOMPARE(converter.firstConvertedRow(), first);
        QCOMPARE(converter.endConvertedRow(), end);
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
        QCOMPARE(converter.endConvertedRow() - converter.firstConvertedRow(), kSize.height());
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
        QCOMPARE(converter.firstConvertedRow(), 4);
        QCOMPARE(converter.endConvertedRow(), 6);
        QCOMPARE(bytes(*told), bytes(*wholeConversion(pixels)));
        // A band that holds no row changes nothing.
        QVERIFY(!converter.convert(pixels.data(), kStride, std::make_shared<Nv12Buffer>(kSize.width(), kSize.height()),
                                   {nullptr, 0, RowBand{3, 3}}));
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
