#include "media/StreamScale.h"

#include <algorithm>
#include <utility>

namespace {

// A window with fewer pictures than this says little about the encoder: the
// screen was mostly still. Unless the encoder spent at least this long on
// them: then the pictures were few because each took so long (a busy
// machine starves the capture and the encoder alike), and waiting for more
// would keep the stream at a size it cannot carry.
constexpr qint64 kBusyFrames = 20;
constexpr double kBusyEncoderMilliseconds = 500;
// Behind: fewer of the offered pictures encoded than this share, or each
// taking longer than a picture's interval.
constexpr double kKeepingUpShare = 0.9;
constexpr double kIntervalMilliseconds = 1000.0 / StreamScale::kFramesPerSecond;
// Room: a step larger would take at most this share of the interval, judged
// by the pixels it has more.
constexpr double kRoomShare = 0.75;
constexpr int kWindowsToStepDown = 2;
// Far behind, each picture taking longer than this many intervals (under 40
// pictures a second), one window is enough: a stream started at a size the
// encoder has no chance at would otherwise stutter for another second.
constexpr double kFarBehindIntervals = 1.5;
// One window far behind takes the stream no smaller than this longer side;
// below it a step needs two windows behind, so one slow second (the
// encoder's start, a large change) never takes a stream to its smallest.
constexpr int kQuickestSide = 1920;
constexpr int kWindowsToStepUp = 3;

int evenAtLeastTwo(double side)
{
    return std::max(2, int(side) & ~1);
}

} // namespace

int StreamScale::stepCount(QSize display)
{
    const int longer = std::max(display.width(), display.height());
    return 1 + int(std::count_if(kStepSides.cbegin(), kStepSides.cend(), [&](int side) { return side < longer; }));
}

QSize StreamScale::stepSize(QSize display, int step)
{
    if (step <= 0)
        return display;
    const int longer = std::max(display.width(), display.height());
    // The steps smaller than the display, in order.
    const auto smaller = std::find_if(kStepSides.cbegin(), kStepSides.cend(), [&](int side) { return side < longer; });
    const double factor = double(*(smaller + (step - 1))) / double(longer);
    return {evenAtLeastTwo(display.width() * factor), evenAtLeastTwo(display.height() * factor)};
}

double StreamScale::pixelRatio(QSize from, QSize to)
{
    return double(to.width()) * to.height() / (double(from.width()) * from.height());
}

int StreamScale::lastQuickStep(QSize display)
{
    int step = 0;
    for (int next = 1; next < stepCount(display); ++next) {
        const QSize size = stepSize(display, next);
        if (std::max(size.width(), size.height()) >= kQuickestSide)
            step = next;
    }
    return step;
}

int StreamScale::stepKeepingUp(QSize display, const Load& load) const
{
    // Far behind, the picture goes straight to the first step that fits
    // the interval, judged by its pixels; at least one step down.
    const int last = stepCount(display) - 1;
    const QSize now = stepSize(display, m_step);
    int step = m_step + 1;
    while (step < last && load.encodeMilliseconds * pixelRatio(now, stepSize(display, step)) > kIntervalMilliseconds)
        ++step;
    return step;
}

QSize StreamScale::size(QSize display) const
{
    return stepSize(display, std::min(m_step, stepCount(display) - 1));
}

bool StreamScale::update(QSize display, const Load& load)
{
    // A display that changed size may have fewer steps than the one before.
    const int last = stepCount(display) - 1;
    const int before = std::min(m_step, last);
    m_step = before;
    if (load.framesOffered < kBusyFrames
        && double(load.framesEncoded) * load.encodeMilliseconds < kBusyEncoderMilliseconds)
        return false;
    if (std::exchange(m_settling, false))
        return false;

    const bool behind = double(load.framesEncoded) < kKeepingUpShare * double(load.framesOffered)
        || load.encodeMilliseconds > kIntervalMilliseconds;
    const bool farBehind = load.encodeMilliseconds > kFarBehindIntervals * kIntervalMilliseconds;
    bool roomy = false;
    if (!behind && m_step > 0) {
        const double pixelsMore = pixelRatio(stepSize(display, m_step), stepSize(display, m_step - 1));
        roomy = load.encodeMilliseconds * pixelsMore <= kRoomShare * kIntervalMilliseconds;
    }
    m_behind = behind ? m_behind + 1 : 0;
    m_roomy = roomy ? m_roomy + 1 : 0;
    const int quickest = lastQuickStep(display);
    if (m_behind >= kWindowsToStepDown && m_step < last)
        m_step = stepKeepingUp(display, load);
    else if (farBehind && m_step < quickest)
        m_step = std::min(stepKeepingUp(display, load), quickest);
    else if (m_roomy >= kWindowsToStepUp)
        --m_step;
    if (m_step == before)
        return false;
    m_behind = 0;
    m_roomy = 0;
    m_settling = true;
    return true;
}
