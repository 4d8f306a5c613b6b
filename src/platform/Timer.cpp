#include "platform/Timer.h"

#include <algorithm>
#include <limits>

Timer::Timer(QObject* parent, std::uint32_t interval)
    : QObject(parent)
{
    // Precise, so that short polling intervals are kept as typed.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Timer::timeout);
    setInterval(interval);
}

void Timer::setInterval(std::uint32_t milliseconds)
{
    if (milliseconds == m_interval) return;
    m_interval = milliseconds;
    m_timer.stop();
    if (milliseconds == 0) return;
    // QTimer takes at most INT_MAX ms (about 24.8 days); anything longer is
    // practically never anyway.
    constexpr std::uint32_t longest = std::numeric_limits<int>::max();
    m_timer.start(static_cast<int>(std::min(milliseconds, longest)));
}
