#include "media/StreamScale.h"

#include <QtTest>

namespace {

using Load = StreamScale::Load;

// Windows of a busy screen at 60 pictures a second.
Load keepingUp(double encodeMilliseconds)
{
    return Load{60, 60, encodeMilliseconds};
}
// The encoder takes 20 ms a picture and gets 45 of the 60 done.
const Load kBehind{60, 45, 20};
// A still screen: a few pictures, however slow.
const Load kStill{5, 2, 40};
// A starved machine at 3840x2160 (measured beside three busy loops): the
// screen changes all the time, but the capture offers four pictures in the
// second and the encoder takes 390 ms over each it gets to.
const Load kStarved{4, 2, 390};

QList<Load> times(int count, const Load& load)
{
    return QList<Load>(count, load);
}

} // namespace

class tst_StreamScale : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decides_data()
    {
        QTest::addColumn<QSize>("display");
        QTest::addColumn<QList<Load>>("windows");
        QTest::addColumn<QSize>("expected");

        const QSize uhd(3840, 2160);
        QTest::newRow("an encoder keeping up keeps the display's size")
            << uhd << times(10, keepingUp(12)) << uhd;
        QTest::newRow("behind twice: the longer side fits 2560")
            << uhd << times(2, kBehind) << QSize(2560, 1440);
        // The window of the change is not judged; two more behind.
        QTest::newRow("still behind: fits 1920") << uhd << times(5, kBehind) << QSize(1920, 1080);
        // 40 ms at 3840x2160 would be 18 ms at 2560x1440, 10 at 1920x1080.
        QTest::newRow("far behind: at once, straight to the step that keeps up")
            << uhd << times(1, Load{60, 25, 40}) << QSize(1920, 1080);
        // 26 ms would be 11.6 at 2560x1440.
        QTest::newRow("just over one and a half intervals: one step at once")
            << uhd << times(1, Load{60, 38, 26}) << QSize(2560, 1440);
        QTest::newRow("just under it: one window is not enough")
            << uhd << times(1, Load{60, 38, 24}) << uhd;
        QTest::newRow("never below the last step") << uhd << times(20, kBehind) << QSize(1280, 720);
        QTest::newRow("one window behind is not enough")
            << uhd << (times(1, kBehind) + times(1, keepingUp(10)) + times(1, kBehind)) << uhd;
        QTest::newRow("every picture encoded, each too slow for 60 a second")
            << uhd << times(2, keepingUp(18)) << QSize(2560, 1440);
        QTest::newRow("pictures lost before the encoder, each fast")
            << uhd << times(2, Load{60, 50, 9}) << QSize(2560, 1440);
        QTest::newRow("a still screen says nothing") << uhd << times(20, kStill) << uhd;
        QTest::newRow("a starved machine: few pictures, each far too slow, steps down at once")
            << uhd << times(1, kStarved) << QSize(1920, 1080);
        // The window after the step is not judged; two more behind.
        QTest::newRow("and on to the last step while it stays starved")
            << uhd << times(4, kStarved) << QSize(1280, 720);
        QTest::newRow("one slow window never goes below 1920 at once")
            << QSize(1920, 1080) << times(1, Load{60, 30, 40}) << QSize(1920, 1080);
        QTest::newRow("two behind take 1920 to 1280")
            << QSize(1920, 1080) << times(2, Load{60, 30, 40}) << QSize(1280, 720);
        // Few pictures can only fill half the window when each takes longer
        // than one and a half intervals: 50 ms would be 12.5 at 1920x1080.
        QTest::newRow("few pictures keeping the encoder busy half the window are judged")
            << uhd << times(1, Load{10, 10, 50}) << QSize(1920, 1080);
        QTest::newRow("few pictures that leave the encoder idle are not")
            << uhd << times(20, Load{10, 10, 40}) << uhd;
        // Down at the second window; the third settles; three with room.
        QTest::newRow("room at the larger size: back up a step")
            << uhd << (times(3, kBehind) + times(3, keepingUp(4))) << uhd;
        // The window after each change is not judged either.
        QTest::newRow("from a lower step up one at a time")
            << uhd << (times(5, kBehind) + times(4, keepingUp(4))) << QSize(2560, 1440);
        QTest::newRow("and on up to the display's size")
            << uhd << (times(5, kBehind) + times(8, keepingUp(4))) << uhd;
        // 9 ms at 2560 would take 20 ms at 3840: no room, no flapping.
        QTest::newRow("keeping up without room holds the smaller size")
            << uhd << (times(3, kBehind) + times(30, keepingUp(9))) << QSize(2560, 1440);
        QTest::newRow("two windows with room are not enough")
            << uhd << (times(3, kBehind) + times(2, keepingUp(4))) << QSize(2560, 1440);
        QTest::newRow("a still window between windows with room interrupts nothing")
            << uhd << (times(3, kBehind) + times(2, keepingUp(4)) + times(1, kStill) + times(1, keepingUp(4)))
            << uhd;
        QTest::newRow("room interrupted by a slow window starts over")
            << uhd << (times(3, kBehind) + times(2, keepingUp(4)) + times(1, keepingUp(14)) + times(2, keepingUp(4)))
            << QSize(2560, 1440);
        QTest::newRow("2560 wide steps to 1920, then 1280")
            << QSize(2560, 1440) << times(10, kBehind) << QSize(1280, 720);
        QTest::newRow("1920 wide has one step") << QSize(1920, 1080) << times(10, kBehind) << QSize(1280, 720);
        QTest::newRow("1280 wide has none") << QSize(1280, 720) << times(10, kBehind) << QSize(1280, 720);
        QTest::newRow("portrait: the longer side is the height")
            << QSize(2160, 3840) << times(2, kBehind) << QSize(1440, 2560);
        QTest::newRow("ultrawide: aspect kept, sides even")
            << QSize(3440, 1440) << times(2, kBehind) << QSize(2560, 1070);
    }

    void decides()
    {
        QFETCH(QSize, display);
        QFETCH(QList<Load>, windows);
        QFETCH(QSize, expected);
        StreamScale scale;
        QSize last = scale.size(display);
        for (const Load& window : windows) {
            const bool changed = scale.update(display, window);
            QCOMPARE(changed, scale.size(display) != last);
            last = scale.size(display);
        }
        QCOMPARE(scale.size(display), expected);
        QCOMPARE(scale.reduced(), expected != display);
    }

    // A display that becomes smaller while the stream is reduced: the step
    // it had is beyond its last one.
    void displayBecomingSmallerKeepsAValidStep()
    {
        StreamScale scale;
        for (int window = 0; window < 5; ++window)
            scale.update(QSize(3840, 2160), kBehind);
        QCOMPARE(scale.size(QSize(3840, 2160)), QSize(1920, 1080));
        // The same step on a display with one fewer.
        QCOMPARE(scale.size(QSize(1920, 1080)), QSize(1280, 720));
        QCOMPARE(scale.size(QSize(1280, 720)), QSize(1280, 720));
        scale.update(QSize(1280, 720), keepingUp(2));
        QVERIFY(!scale.reduced());
        // Back on the large display, it starts from the display's own size.
        QCOMPARE(scale.size(QSize(3840, 2160)), QSize(3840, 2160));
    }
};

QTEST_APPLESS_MAIN(tst_StreamScale)
#include "tst_StreamScale.moc"
