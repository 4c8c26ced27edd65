// A compositor's cursor metadata is outside input: what it says is read in
// every pixel order with alpha, and what points outside it, is cut short or
// too large is refused before anything is read there.
#include "platform/linux/CursorMetadata.h"

#include <QTest>

#include <spa/param/video/raw.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// How a test lays out one cursor metadata: the cursor header, the bitmap
// header at `bitmapOffset`, its pixels at `pixelOffset` after that, rows of
// `stride` bytes; `size` bytes in all (0: just enough).
struct Layout {
    quint32 id = 1;
    spa_point position{300, 200};
    spa_point hotspot{1, 0};
    quint32 bitmapOffset = sizeof(spa_meta_cursor);
    quint32 format = SPA_VIDEO_FORMAT_RGBA;
    quint32 width = 2;
    quint32 height = 2;
    // Each row holds 2 pixels of 4 bytes, 8 in all, so 12 leaves 4 filler bytes. A reader that
    // ignored the stride would take them for the second row.
    qint32 stride = 12;
    quint32 pixelOffset = sizeof(spa_meta_bitmap);
    // Each pixel's red, green, blue, alpha.
    std::vector<std::array<quint8, 4>> pixels{{0x80, 0, 0, 0x80}, {0x10, 0x20, 0x30, 0xff}, {0, 0, 0, 0},
                                              {0, 0x40, 0, 0x40}};
    qint64 size = 0;
};

// Where a format puts red, green, blue and alpha.
std::array<int, 4> placesOf(quint32 format)
{
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRA:
        return {2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_ARGB:
        return {1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_ABGR:
        return {3, 2, 1, 0};
    // Serves RGBA, and also the formats whose rows expect no pixels back (0 and BGRx), where the
    // order doesn't matter.
    default:
        return {0, 1, 2, 3};
    }
}

// Builds the bytes from the back of the checks: it finds the end the layout needs, fills the
// buffer, then copies in the cursor header, the bitmap header and the pixels, each only as far as
// it fits. A layout can therefore lie about its offsets without this helper writing past its own
// buffer.
QByteArray metadata(const Layout& layout)
{
    // Summed in 64 bits because the refused layouts use offsets near the top of quint32, which
    // would wrap around to a small position.
    const qint64 pixelsAt = qint64(layout.bitmapOffset) + layout.pixelOffset;
    // The last row counts only its pixels, not its padding. By default that is 48 + 12 * 1 + 8 =
    // 68 bytes, so the buffer ends right after the last pixel.
    const qint64 pixelsEnd = pixelsAt + qint64(layout.stride) * (layout.height - 1) + layout.width * 4;
    const qint64 needed = std::max<qint64>({qint64(sizeof(spa_meta_cursor)),
                                            qint64(layout.bitmapOffset) + qint64(sizeof(spa_meta_bitmap)), pixelsEnd});
    // The filler is not zero, so bytes that no pixel was written to can be told from transparent
    // ones. The largest bitmap's expected pixels rely on this value.
    QByteArray bytes(layout.size ? layout.size : needed, char(0x5a));
    spa_meta_cursor cursor{layout.id, 0, layout.position, layout.hotspot, layout.bitmapOffset};
    // A buffer shorter than the header gets only the header's first bytes.
    std::memcpy(bytes.data(), &cursor, std::min<size_t>(sizeof(cursor), size_t(bytes.size())));
    // Offset 0 stands for no bitmap, and a header that would not fit whole is left out. Its offset
    // still stands in the cursor header, which is what the reader has to refuse.
    if (layout.bitmapOffset && qint64(layout.bitmapOffset) + qint64(sizeof(spa_meta_bitmap)) <= bytes.size()) {
        spa_meta_bitmap bitmap{layout.format, {layout.width, layout.height}, layout.stride, layout.pixelOffset};
        std::memcpy(bytes.data() + layout.bitmapOffset, &bitmap, sizeof(bitmap));
    }
    const std::array<int, 4> places = placesOf(layout.format);
    // Pixels go only where they overwrite no header.
    const bool pixelsApart = layout.bitmapOffset >= sizeof(spa_meta_cursor) && layout.pixelOffset >= sizeof(spa_meta_bitmap);
    // The width is tested before the loop body divides by it; a layout of no width gets no pixels.
    for (size_t i = 0; pixelsApart && i < layout.pixels.size() && layout.width > 0; ++i) {
        // Row times stride plus column times 4: the default layout's last pixel, i = 3, is row 1,
        // column 1, so 48 + 12 + 4 = 64.
        const qint64 at = pixelsAt + qint64(i / layout.width) * layout.stride + qint64(i % layout.width) * 4;
        if (at < 0 || at + 4 > bytes.size())
            break;
        for (int channel = 0; channel < 4; ++channel)
            bytes[at + places[channel]] = char(layout.pixels[i][channel]);
    }
    return bytes;
}

// The default layout's pixels as premultiplied 0xAARRGGBB.
const std::vector<quint32> kPremultiplied{0x80800000, 0xff102030, 0x00000000, 0x40004000};

} // namespace

// The macros specialize a Qt template, so they stand outside the unnamed namespace. They let the
// test table hold these types as columns.
Q_DECLARE_METATYPE(Layout)
Q_DECLARE_METATYPE(std::vector<quint32>)

class CursorMetadataTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsWhatItTells_data()
    {
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<bool>("shown");
        // -1: no new shape; 0: an invisible one.
        QTest::addColumn<int>("shapeWidth");
        // Compared only when shapeWidth is above 0; the other rows leave it empty.
        QTest::addColumn<std::vector<quint32>>("pixels");

        QTest::newRow("RGBA, as mutter sends it") << Layout{} << true << 2 << kPremultiplied;
        // The bytes differ in each format while the expected pixels stay the same, so a wrong
        // channel order shows up as swapped colours.
        for (const auto& [name, format] : {std::pair{"BGRA", SPA_VIDEO_FORMAT_BGRA}, std::pair{"ARGB", SPA_VIDEO_FORMAT_ARGB},
                                           std::pair{"ABGR", SPA_VIDEO_FORMAT_ABGR}}) {
            Layout layout;
            layout.format = format;
            QTest::newRow(name) << layout << true << 2 << kPremultiplied;
        }
        Layout straight;
        // White at half alpha cannot be premultiplied: the colours are scaled by alpha.
        straight.pixels = {{0xff, 0x80, 0, 0x80}, {0x10, 0x20, 0x30, 0xff}, {0, 0, 0, 0}, {0xff, 0xff, 0xff, 0x40}};
        // The first pixel's red, 0xff, exceeds its alpha, 0x80, which marks the colours as
        // straight. Its green becomes 0x80 * 0x80 / 0xff = 0x40. In the default pixels no colour
        // exceeds its alpha, so 0x40 at alpha 0x40 has to stay 0x40 and not shrink to 0x10.
        QTest::newRow("straight alpha") << straight << true << 2
                                        << std::vector<quint32>{0x80804000, 0xff102030, 0x00000000, 0x40404040};
        Layout padded;
        padded.bitmapOffset = sizeof(spa_meta_cursor) + 8;
        padded.pixelOffset = sizeof(spa_meta_bitmap) + 16;
        padded.stride = 64;
        // The bitmap header starts at 28 + 8 = 36 and the pixels at 36 + 20 + 16 = 72; the second
        // row follows at 136.
        QTest::newRow("padded rows and gaps") << padded << true << 2 << kPremultiplied;
        Layout hidden;
        hidden.id = 0;
        // Nothing else counts, not even a position out of range.
        hidden.position = {1 << 30, 0};
        QTest::newRow("no cursor over the picture") << hidden << false << -1 << std::vector<quint32>{};
        Layout moved;
        moved.bitmapOffset = 0;
        QTest::newRow("moved, same shape") << moved << true << -1 << std::vector<quint32>{};
        Layout noBitmap;
        noBitmap.format = 0;
        QTest::newRow("bitmap without a format: same shape") << noBitmap << true << -1 << std::vector<quint32>{};
        Layout invisible;
        invisible.pixelOffset = 0;
        // Unlike an offset of 0 for the bitmap itself, which keeps the old shape, this yields a
        // shape of width 0 that replaces it.
        QTest::newRow("bitmap without pixels: invisible") << invisible << true << 0 << std::vector<quint32>{};
        Layout empty;
        empty.width = 0;
        empty.pixels.clear();
        QTest::newRow("bitmap of no width: invisible") << empty << true << 0 << std::vector<quint32>{};
        Layout largest;
        largest.width = kMaxCursorSide;
        largest.height = kMaxCursorSide;
        largest.stride = kMaxCursorSide * 4;
        largest.pixels = {{1, 2, 3, 0xff}};
        // Only the first pixel is given. The others are filler, whose colours equal their alpha
        // and so come back unscaled.
        std::vector<quint32> largestPixels(size_t(kMaxCursorSide) * kMaxCursorSide, 0x5a5a5a5a);
        largestPixels[0] = 0xff010203;
        QTest::newRow("the largest bitmap") << largest << true << kMaxCursorSide << largestPixels;
        Layout hotSpotOutside;
        hotSpotOutside.hotspot = {-50, 900};
        // The hot spot has to come back as sent, not clamped to the bitmap.
        QTest::newRow("hot spot outside the bitmap") << hotSpotOutside << true << 2 << kPremultiplied;
    }

    void readsWhatItTells()
    {
        QFETCH(Layout, layout);
        QFETCH(bool, shown);
        QFETCH(int, shapeWidth);
        QFETCH(std::vector<quint32>, pixels);
        const QByteArray bytes = metadata(layout);
        const Result<CursorMetadata> read = readCursorMetadata(bytes.constData(), size_t(bytes.size()));
        // error() is asked for only when the read failed.
        QVERIFY2(read.ok(), qPrintable(read.ok() ? QString() : read.error().description()));
        QCOMPARE(read.value().shown, shown);
        if (shown)
            QCOMPARE(read.value().position, QPoint(layout.position.x, layout.position.y));
        const std::shared_ptr<const CursorImage>& shape = read.value().shape;
        // A null shape counts as -1, which keeps "no new shape" apart from an invisible one of
        // width 0.
        QCOMPARE(shape ? shape->width : -1, shapeWidth);
        // Also keeps a null shape from being dereferenced below.
        if (shapeWidth <= 0)
            return;
        QCOMPARE(shape->height, int(layout.height));
        QCOMPARE(shape->hotSpot, QPoint(layout.hotspot.x, layout.hotspot.y));
        QCOMPARE(shape->pixels, pixels);
    }

    void refusesWhatItCannotRead_data()
    {
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<QString>("error");
        const QString cutShort = QStringLiteral("The cursor's metadata is cut short.");

        Layout truncated;
        truncated.size = sizeof(spa_meta_cursor) - 1;
        QTest::newRow("shorter than its header") << truncated << cutShort;
        Layout bitmapPastEnd;
        bitmapPastEnd.bitmapOffset = 64;
        // One byte too few for the bitmap header.
        bitmapPastEnd.size = 64 + sizeof(spa_meta_bitmap) - 1;
        QTest::newRow("bitmap header past the end") << bitmapPastEnd << cutShort;
        Layout bitmapFarOut;
        // In 32 bits, adding the header's 20 bytes would wrap to 19 and seem to lie inside the
        // buffer.
        bitmapFarOut.bitmapOffset = 0xffffffffu;
        bitmapFarOut.size = 256;
        QTest::newRow("bitmap offset at the largest") << bitmapFarOut << cutShort;
        Layout bitmapInHeader;
        bitmapInHeader.bitmapOffset = 4;
        // The bitmap header overwrites bytes 4 to 23 of the cursor header, but the offset field
        // behind them survives, so the reader still sees 4.
        QTest::newRow("bitmap inside the cursor header") << bitmapInHeader << cutShort;
        Layout pixelsPastEnd;
        // Counts both headers, one full row and the last row's 8 bytes, less one: 67 where 68 are
        // needed.
        pixelsPastEnd.size = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 12 + 8 - 1;
        QTest::newRow("last pixel past the end") << pixelsPastEnd << cutShort;
        Layout pixelsFarOut;
        // 28 + 0xfffffff0 would wrap to 12 in 32 bits, again inside the buffer.
        pixelsFarOut.pixelOffset = 0xfffffff0u;
        pixelsFarOut.size = 256;
        QTest::newRow("pixel offset at the largest") << pixelsFarOut << cutShort;
        Layout pixelsInHeader;
        pixelsInHeader.pixelOffset = 8;
        QTest::newRow("pixels inside the bitmap header") << pixelsInHeader << cutShort;
        Layout wide;
        wide.width = kMaxCursorSide + 1;
        wide.height = 1;
        wide.stride = int(wide.width) * 4;
        QTest::newRow("wider than the largest") << wide << QStringLiteral("The cursor's picture is larger than 384x384.");
        Layout tall;
        tall.height = 100000;
        // The buffer is far too short for 100000 rows as well, so the expected error also fixes
        // the order: the size is judged before the end of the pixels.
        tall.size = 4096;
        QTest::newRow("taller than the largest") << tall << QStringLiteral("The cursor's picture is larger than 384x384.");
        Layout noAlpha;
        noAlpha.format = SPA_VIDEO_FORMAT_BGRx;
        QTest::newRow("format without alpha")
            << noAlpha << QStringLiteral("The cursor's picture has a format without alpha (%1).").arg(SPA_VIDEO_FORMAT_BGRx);
        Layout overlapping;
        overlapping.stride = 4;
        QTest::newRow("rows shorter than the width")
            << overlapping << QStringLiteral("The cursor's picture has rows shorter than its width.");
        Layout upwards;
        upwards.stride = -8;
        upwards.size = 512;
        QTest::newRow("negative stride") << upwards << QStringLiteral("The cursor's picture has rows shorter than its width.");
        Layout faraway;
        faraway.position = {0, -(1 << 20)};
        QTest::newRow("position out of range") << faraway << QStringLiteral("The cursor's metadata places it out of range.");
        Layout hotSpotFaraway;
        // The smallest qint32 has no positive counterpart, so a range check that negated it would
        // overflow.
        hotSpotFaraway.hotspot = {std::numeric_limits<qint32>::min(), 0};
        QTest::newRow("hot spot out of range")
            << hotSpotFaraway << QStringLiteral("The cursor's metadata places it out of range.");
    }

    void refusesWhatItCannotRead()
    {
        QFETCH(Layout, layout);
        QFETCH(QString, error);
        const QByteArray bytes = metadata(layout);
        const Result<CursorMetadata> read = readCursorMetadata(bytes.constData(), size_t(bytes.size()));
        QVERIFY(!read.ok());
        // The exact text shows which check refused the layout; a refusal for another reason fails
        // the row.
        QCOMPARE(read.error().description(), error);
    }
};

QTEST_GUILESS_MAIN(CursorMetadataTest)
#include "tst_CursorMetadata.moc"
