/*
 * Spends a saved-up allowance of nanoseconds on frames: at 60 per second with a burst of 2, two
 * pass at once and a third must wait.
 */
#include "media/FrameRateLimit.h"

#include <algorithm>

FrameRateLimit::FrameRateLimit(int framesPerSecond, int burstFrames)
    : m_interval(1'000'000'000 / framesPerSecond),
      m_maximumCredit(m_interval * burstFrames),
      m_credit(m_maximumCredit)
{
}

bool FrameRateLimit::admit(qint64 timestamp)
{
    if (m_previous)
        m_credit = std::min(m_maximumCredit, m_credit + std::max<qint64>(timestamp - *m_previous, 0));
    m_previous = timestamp;
    if (m_credit < m_interval)
        return false;
    m_credit -= m_interval;
    return true;
}
