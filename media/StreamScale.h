#pragma once

#include <QSize>
#include <QtGlobal>

#include <array>

// The size the video is encoded at: the display's own while the encoder
// keeps 60 pictures a second at it, smaller in steps (the longer side fitting
// 2560, then 1920, then 1280 pixels) while it cannot, as many steps at once as its time
// per picture says it needs, and a step larger again once the encoder would
// keep up there with room to spare. A phone shows the picture
// on a screen far smaller than a large monitor: fewer pixels at a full rate
// read better than all of them at half of it.
//
// Judged on windows of what the encoder did while the screen was busy (many
// pictures, or few that kept the encoder busy for much of the window: on a
// starved machine a screen changing all the time offers only a few): two
// windows behind in a row to step down (one, when each picture took more than
// one and a half intervals, down to 1920 at most), three with room in a row to
// step up,
// and the window a change happens in is not judged (its key frame and the
// encoder's restart cost more than the size does), so a passing load does not
// make the size flap.
//
// Plain value; one per stream, used on one thread.
class StreamScale {
public:
    // Longer sides the stream steps down to, largest first.
    static constexpr std::array<int, 3> kStepSides{2560, 1920, 1280};
    static constexpr int kFramesPerSecond = 60;

    // What the encoder did over one window.
    struct Load {
        qint64 framesOffered = 0;
        qint64 framesEncoded = 0;
        // The mean time one picture spent in the encoder.
        double encodeMilliseconds = 0;
    };

    // The size to encode a picture of the display's `display` size at: even
    // sides, the display's aspect kept.
    QSize size(QSize display) const;
    // Whether the stream is smaller than the display because of the encoder.
    bool reduced() const { return m_step > 0; }
    // Takes one window's load for a display of `display` size; true when
    // the size to encode at changed.
    bool update(QSize display, const Load& load);

private:
    // Sizes from the display's own down, each smaller than the last.
    static QSize stepSize(QSize display, int step);
    static int stepCount(QSize display);
    // The smallest step one window far behind may go to at once.
    static int lastQuickStep(QSize display);
    static double pixelRatio(QSize from, QSize to);
    // The step down to take when behind with this load.
    int stepKeepingUp(QSize display, const Load& load) const;

    int m_step = 0;
    int m_behind = 0;
    int m_roomy = 0;
    bool m_settling = false;
};
