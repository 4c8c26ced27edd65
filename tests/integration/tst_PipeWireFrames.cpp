// The reading of a PipeWire screen cast that sends the cursor beside its
// pictures, as mutter does on a desktop with a hardware cursor: a node of
// the test (PipeWireSource) on the real PipeWire of
// tests/integration/with-mutter sends pictures and buffers that only move
// the cursor, which headless mutter never sends (its cursor is drawn in
// software, so every move renders a whole picture there).
#include "platform/linux/PipeWireFrames.h"
#include "support/DesktopTestClient.h"
#include "support/PipeWireSource.h"

#include <QTest>

#include <memory>
#include <optional>

namespace {

constexpr QSize kSize{64, 48};
constexpr int kWaitMs = 10000;
// Longer than a picture takes to come when one is sent.
constexpr int kQuietMs = 500;
// Video-range luma of the test's greys and of the cursor's colours.
constexpr int kDarkGrey = 71;
constexpr int kLightGrey = 181;
constexpr int kWhite = 235;
constexpr int kBlack = 16;
constexpr int kTolerance = 3;

int lumaAt(const Nv12Buffer& picture, QPoint point)
{
    return picture.yPlane()[point.y() * picture.yStride() + point.x()];
}

bool nearLuma(int luma, int wanted)
{
    return std::abs(luma - wanted) <= kTolerance;
}

using Cursor = PipeWireSource::Cursor;

} // namespace

class TestPipeWireFrames : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<PipeWireSource> m_source;
    std::unique_ptr<PipeWireFrames> m_frames;
    size_t m_pictures = 0;
    std::shared_ptr<const Nv12Buffer> m_last;
    std::optional<QString> m_failure;

    // The picture the buffer just sent made, or null when none came.
    std::shared_ptr<const Nv12Buffer> pictureAfter(std::optional<quint8> level, const Cursor& cursor,
                                                   bool corrupted = false)
    {
        const size_t seen = m_pictures;
        if (!m_source->send(level, cursor, corrupted))
            return nullptr;
        if (!QTest::qWaitFor([&] { return m_pictures > seen; }, kWaitMs))
            return nullptr;
        return m_last;
    }

    // Whether the buffer just sent made no picture.
    bool nothingAfter(std::optional<quint8> level, const Cursor& cursor)
    {
        const size_t seen = m_pictures;
        if (!m_source->send(level, cursor))
            return false;
        QTest::qWait(kQuietMs);
        return m_pictures == seen;
    }

private Q_SLOTS:
    void init()
    {
        m_source = std::make_unique<PipeWireSource>(kSize);
        QVERIFY(QTest::qWaitFor([&] { return m_source->node() != 0; }, kWaitMs));
        m_pictures = 0;
        m_last.reset();
        m_failure.reset();
        m_frames = std::make_unique<PipeWireFrames>(m_source->node(), kSize, 60, 3, true);
        m_frames->setPictureHandler([this](std::shared_ptr<const Nv12Buffer> picture) {
            ++m_pictures;
            m_last = std::move(picture);
        });
        m_frames->setFailureHandler([this](const QString& description) { m_failure = description; });
        QVERIFY(m_frames->start().ok());
        QVERIFY(QTest::qWaitFor([&] { return m_source->streaming(); }, kWaitMs));
    }

    void cleanup()
    {
        QVERIFY2(!m_failure, qPrintable(m_failure.value_or(QString())));
        m_frames.reset();
        m_last.reset();
        m_source.reset();
    }

    // A pointer that moves on a still screen: buffers without a picture move
    // the cursor, and only its rows change; one that does not move it sends
    // nothing.
    void aCursorOnlyBufferRedrawsOnlyTheCursor()
    {
        const auto first = pictureAfter(0x40, {1, QPoint(8, 8), QSize(8, 8)});
        QVERIFY(first);
        QVERIFY(nearLuma(lumaAt(*first, {10, 10}), kWhite));
        QVERIFY(nearLuma(lumaAt(*first, {40, 30}), kDarkGrey));
        QVERIFY(nearLuma(lumaAt(*first, {17, 10}), kDarkGrey));

        const auto moved = pictureAfter(std::nullopt, {1, QPoint(40, 30)});
        QVERIFY(moved);
        QVERIFY(nearLuma(lumaAt(*moved, {42, 32}), kWhite));
        QVERIFY(nearLuma(lumaAt(*moved, {10, 10}), kDarkGrey));
        const auto rows = DesktopTest::differingRows(*first, *moved, 0, kSize.height());
        QVERIFY(rows);
        QCOMPARE(*rows, (std::pair{8, 38}));
        // Between the two places nothing changed.
        QVERIFY(!DesktopTest::differingRows(*first, *moved, 16, 30));

        QVERIFY(nothingAfter(std::nullopt, {1, QPoint(40, 30)}));
        QVERIFY(nothingAfter(0x40, {1, QPoint(40, 30)}));

        // A new, smaller shape in place.
        const auto reshaped = pictureAfter(std::nullopt, {1, QPoint(40, 30), QSize(4, 4), 0x000000});
        QVERIFY(reshaped);
        QVERIFY(nearLuma(lumaAt(*reshaped, {41, 31}), kBlack));
        QVERIFY(nearLuma(lumaAt(*reshaped, {46, 36}), kDarkGrey));
    }

    // A damaged buffer is no picture, whatever its cursor says; the next
    // picture comes as ever. The cursor hidden leaves the screen as it is.
    void aDamagedBufferIsNotAPicture()
    {
        QVERIFY(pictureAfter(0x40, {1, QPoint(8, 8), QSize(8, 8)}));
        const auto hidden = pictureAfter(0xff, {0, QPoint()}, true);
        QVERIFY(hidden);
        QVERIFY(nearLuma(lumaAt(*hidden, {10, 10}), kDarkGrey));
        const auto light = pictureAfter(0xc0, {0, QPoint()});
        QVERIFY(light);
        QVERIFY(nearLuma(lumaAt(*light, {10, 10}), kLightGrey));
        QVERIFY(nearLuma(lumaAt(*light, {63, 47}), kLightGrey));
        QVERIFY(nothingAfter(0xc0, {0, QPoint(30, 30)}));
    }

    // A cursor larger than the picture and partly off its corner is drawn
    // where it shows; metadata that cannot be read changes nothing, and the
    // next that can is drawn.
    void odditiesOfTheCursorAreSafe()
    {
        QVERIFY(pictureAfter(0x40, {1, QPoint(8, 8), QSize(8, 8)}));
        const auto huge = pictureAfter(std::nullopt, {1, QPoint(60, 44), QSize(kMaxCursorSide, kMaxCursorSide)});
        QVERIFY(huge);
        QVERIFY(nearLuma(lumaAt(*huge, {63, 47}), kWhite));
        QVERIFY(nearLuma(lumaAt(*huge, {59, 47}), kDarkGrey));
        const auto beyond = pictureAfter(std::nullopt, {1, QPoint(-1000, 5000)});
        QVERIFY(beyond);
        QVERIFY(nearLuma(lumaAt(*beyond, {63, 47}), kDarkGrey));

        // A bitmap said to lie past the end of the metadata.
        spa_meta_cursor broken{1, 0, {20, 20}, {0, 0}, quint32(kCursorMetadataBytes) - 4};
        QVERIFY(nothingAfter(std::nullopt, {1, QPoint(), std::nullopt, 0,
                                            QByteArray(reinterpret_cast<const char*>(&broken), sizeof(broken))}));
        const auto back = pictureAfter(std::nullopt, {1, QPoint(20, 20), QSize(8, 8)});
        QVERIFY(back);
        QVERIFY(nearLuma(lumaAt(*back, {22, 22}), kWhite));
    }
};

QTEST_GUILESS_MAIN(TestPipeWireFrames)
#include "tst_PipeWireFrames.moc"
