/*
 * Checks how an NV12 buffer lays out its two planes in memory and how a pool lends such buffers
 * out and gets them back. The layout test works on a lone buffer, the others on small pools where
 * one lost or extra buffer shows at once. Ownership runs through shared_ptr: dropping the last
 * reference returns the buffer, on whichever thread that happens and even after the pool is gone.
 */
#include "platform/Nv12Buffer.h"

#include <QTest>

#include <cstring>
#include <thread>
#include <vector>

class Nv12BufferPoolTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void planesFollowEachOtherInOneBlock_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("1080p") << 1920 << 1080;
        // 498 is no multiple of 64, so rows need padding, to at least 512 bytes.
        QTest::newRow("width off the row alignment") << 498 << 300;
        QTest::newRow("smallest") << 2 << 2;
    }

    void planesFollowEachOtherInOneBlock()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        const Nv12Buffer buffer(width, height);
        QVERIFY(buffer.yStride() >= width);
        QCOMPARE(buffer.yStride() % 64, 0);
        QCOMPARE(buffer.uvStride(), buffer.yStride());
        QCOMPARE(buffer.uvPlane(), buffer.data() + buffer.uvOffset());
        QCOMPARE(buffer.uvOffset(), qsizetype(buffer.yStride()) * height);
        // Both planes fit: the last UV row ends at the block's end.
        QCOMPARE(buffer.size(), buffer.uvOffset() + qsizetype(buffer.uvStride()) * (height / 2));
    }

    void handsOutAtMostItsCapacityAndReusesReturnedBuffers()
    {
        Nv12BufferPool pool(64, 32, 3);
        std::vector<std::shared_ptr<Nv12Buffer>> taken;
        for (int i = 0; i < 3; ++i)
            taken.push_back(pool.acquire());
        for (const auto& buffer : taken)
            QVERIFY(buffer);
        // At capacity the pool answers null; it neither waits nor allocates a fourth buffer.
        QVERIFY(!pool.acquire());

        // A raw pointer, for comparing identity later without holding a reference.
        const Nv12Buffer* returned = taken[1].get();
        // A second reference keeps the buffer out of the pool.
        std::shared_ptr<const Nv12Buffer> shared = taken[1];
        taken[1].reset();
        QVERIFY(!pool.acquire());
        shared.reset();
        const auto again = pool.acquire();
        QCOMPARE(again.get(), returned);
        QCOMPARE(again->width(), 64);
        QVERIFY(!pool.acquire());
    }

    void buffersMayOutliveTheirPool()
    {
        std::shared_ptr<Nv12Buffer> survivor;
        {
            Nv12BufferPool pool(16, 16, 2);
            survivor = pool.acquire();
        }
        // The whole block is still there to write (the sanitizer build checks every byte).
        std::memset(survivor->yPlane(), 0x80, size_t(survivor->size()));
        // Height 16 gives 8 UV rows, so this index is the last byte of the block.
        QCOMPARE(survivor->uvPlane()[survivor->uvStride() * 8 - 1], quint8(0x80));
        // Returned to the shelf that the pool left behind, then freed with it.
        survivor.reset();
    }

    void buffersComeBackFromAnotherThread()
    {
        Nv12BufferPool pool(16, 16, 1);
        // With a capacity of 1, a single buffer that failed to return makes the next round's
        // acquire() null. The join ensures that the return comes first.
        for (int round = 0; round < 100; ++round) {
            auto buffer = pool.acquire();
            QVERIFY(buffer);
            std::thread([held = std::move(buffer)]() mutable { held.reset(); }).join();
        }
    }
};

QTEST_GUILESS_MAIN(Nv12BufferPoolTest)
#include "tst_Nv12BufferPool.moc"
