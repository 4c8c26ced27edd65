/*
 * Plans the next grab one interval on, or now when late.
 */
#include "platform/linux/x11/GrabPace.h"

#include <algorithm>

void GrabPace::begin(Clock::time_point now)
{
    m_due = std::max(m_due + m_interval, now);
}
