// The checks on a screen copy buffer a wlroots compositor describes: its
// numbers come from another process and size a memory mapping.
#include "platform/linux/wlroots/ScreencopyOffer.h"

#include <QTest>

#include <limits>
#include <optional>

// Lets an offer be a column of the test table; the macro has to stand at global scope.
Q_DECLARE_METATYPE(ScreencopyOffer)

namespace {

// Every row uses this format, so the outcomes differ only through width, height and stride, the
// three numbers after it.
constexpr quint32 kXrgb = 1;
// At four bytes a pixel a row of this width takes 640 * 4 = 2560 bytes, the stride most rows start
// from.
const QSize kWanted(640, 480);
const QString kUnusable = QStringLiteral("The compositor offered a screen buffer of a size Tessal cannot use.");
const QString kSmaller = QStringLiteral("The display changed its size during the capture.");

} // namespace

class ScreencopyOfferTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An empty problem marks a usable offer, whose bytes are stride times height. Refused rows
    // carry 0 bytes, which problem() never compares.
    void problem_data()
    {
        QTest::addColumn<ScreencopyOffer>("offer");
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<qsizetype>("bytes");

        // Taken from the class, so the rows at the limit and one past it move along with it.
        constexpr quint32 largest = ScreencopyOffer::kLargestSide;
        QTest::newRow("the output's own size") << ScreencopyOffer{kXrgb, 640, 480, 2560} << kWanted << QString() << qsizetype(1'228'800);
        // The stride may exceed the 2560 bytes the pixels need, and the padding counts towards the
        // buffer: 2816 * 480 = 1351680.
        QTest::newRow("padded rows") << ScreencopyOffer{kXrgb, 640, 480, 2816} << kWanted << QString() << qsizetype(1'351'680);
        QTest::newRow("a pixel more than asked for") << ScreencopyOffer{kXrgb, 641, 481, 2564} << kWanted << QString()
                                                      << qsizetype(1'233'284);
        // The leading qsizetype keeps the product out of 32-bit unsigned arithmetic, where it
        // could wrap.
        QTest::newRow("the largest") << ScreencopyOffer{kXrgb, largest, largest, largest * 4} << QSize(int(largest), int(largest))
                                     << QString() << qsizetype(1) * largest * largest * 4;
        // Zero is also less than the wanted 2, yet the answer is the unusable text: the check of
        // the numbers themselves comes before the comparison with the wanted size.
        QTest::newRow("zero width") << ScreencopyOffer{kXrgb, 0, 480, 2560} << QSize(2, 2) << kUnusable << qsizetype(0);
        QTest::newRow("zero height") << ScreencopyOffer{kXrgb, 640, 0, 2560} << QSize(2, 2) << kUnusable << qsizetype(0);
        QTest::newRow("zero stride") << ScreencopyOffer{kXrgb, 640, 480, 0} << kWanted << kUnusable << qsizetype(0);
        // One byte short of the 2560 that 640 pixels need.
        QTest::newRow("rows shorter than the width") << ScreencopyOffer{kXrgb, 640, 480, 2559} << kWanted << kUnusable
                                                     << qsizetype(0);
        // Four bytes a pixel wrap to 0 in 32 bits, which any stride passed.
        QTest::newRow("row bytes wrapping in 32 bits") << ScreencopyOffer{kXrgb, 1u << 30, 480, 0} << kWanted << kUnusable
                                                       << qsizetype(0);
        // Four times this width is 2^32 + 2560, which 32 bits cut to exactly the stride offered.
        QTest::newRow("row bytes wrapping to the stride") << ScreencopyOffer{kXrgb, (1u << 30) + 640, 480, 2560} << kWanted
                                                          << kUnusable << qsizetype(0);
        // Beyond INT_MAX: negative as an int.
        QTest::newRow("width beyond int") << ScreencopyOffer{kXrgb, 0x80000000u, 480, 2560} << kWanted << kUnusable
                                          << qsizetype(0);
        QTest::newRow("height beyond int") << ScreencopyOffer{kXrgb, 640, 0xffffffffu, 2560} << kWanted << kUnusable
                                           << qsizetype(0);
        // The stride fits the width, so only the limit on the side can refuse this offer.
        QTest::newRow("one wider than the largest") << ScreencopyOffer{kXrgb, largest + 1, 480, (largest + 1) * 4} << kWanted
                                                    << kUnusable << qsizetype(0);
        QTest::newRow("one taller than the largest") << ScreencopyOffer{kXrgb, 640, largest + 1, 2560} << kWanted << kUnusable
                                                     << qsizetype(0);
        // Stride times height past 2^31 wraps the pool size (int32).
        QTest::newRow("stride making the buffer overflow int32") << ScreencopyOffer{kXrgb, 640, largest, 0x20000u} << kWanted
                                                                 << kUnusable << qsizetype(0);
        // Multiplied by 480 in 32 bits this stride would give -1920 as a signed number, so the
        // size has to be worked out more widely.
        QTest::newRow("huge stride") << ScreencopyOffer{kXrgb, 640, 480, 0xfffffffcu} << kWanted << kUnusable << qsizetype(0);
        // The 2556 bytes of a row fit the stride, so the offer is sound in itself and refused only
        // for being one pixel short. The next row does the same for the height.
        QTest::newRow("narrower than asked for") << ScreencopyOffer{kXrgb, 639, 480, 2560} << kWanted << kSmaller << qsizetype(0);
        QTest::newRow("lower than asked for") << ScreencopyOffer{kXrgb, 640, 479, 2560} << kWanted << kSmaller << qsizetype(0);
    }

    void problem()
    {
        QFETCH(ScreencopyOffer, offer);
        QFETCH(QSize, wanted);
        QFETCH(QString, problem);
        QFETCH(qsizetype, bytes);
        const std::optional<QString> found = offer.problem(wanted);
        QCOMPARE(found.value_or(QString()), problem);
        // The size in bytes has a meaning only for an offer that passed.
        if (found)
            return;
        QCOMPARE(offer.bytes(), bytes);
        // What the mapping and the pool are sized with stays in range.
        QVERIFY(offer.bytes() <= std::numeric_limits<qint32>::max());
        // A larger buffer is accepted, but it has to cover the wanted size on both sides.
        QVERIFY(offer.size().width() >= wanted.width() && offer.size().height() >= wanted.height());
    }
};

QTEST_APPLESS_MAIN(ScreencopyOfferTest)
#include "tst_ScreencopyOffer.moc"
