#include "platform/Timer.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

int createTimerFd()
{
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("Timer: ") + std::strerror(errno));
    return fd;
}

} // namespace

Timer::Timer(QObject* parent, std::uint32_t interval)
    : QObject(parent)
    , m_fd(createTimerFd())
    , m_notifier(new QSocketNotifier(m_fd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &Timer::expired);
    setInterval(interval);
}

Timer::~Timer()
{
    m_notifier->setEnabled(false);
    ::close(m_fd);
}

void Timer::setInterval(std::uint32_t milliseconds)
{
    if (milliseconds == m_interval) return;
    m_interval = milliseconds;
    ::clock_gettime(CLOCK_MONOTONIC, &m_origin);
    arm();
}

void Timer::setAsleep(bool asleep)
{
    if (asleep == m_asleep) return;
    m_asleep = asleep;
    arm();
}

// Setting the timerfd also clears the ticks that fell due before, so none
// of them follows at once.
void Timer::arm()
{
    itimerspec period{}; // all zero: stopped
    if (m_interval != 0 && !m_asleep) {
        const std::int64_t step = std::int64_t(m_interval) * 1000000;
        period.it_interval.tv_sec = m_interval / 1000;
        period.it_interval.tv_nsec = static_cast<long>(m_interval % 1000) * 1000000;
        // The first tick on the grid after now: one full interval after the
        // origin when the interval was just set.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t origin = std::int64_t(m_origin.tv_sec) * 1000000000 + m_origin.tv_nsec;
        const std::int64_t since = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - origin;
        const std::int64_t next = origin + (since / step + 1) * step;
        period.it_value.tv_sec = next / 1000000000;
        period.it_value.tv_nsec = static_cast<long>(next % 1000000000);
    }
    ::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &period, nullptr);
}

void Timer::expired()
{
    // Nothing to read when the interval was changed since the wake-up.
    std::uint64_t expirations = 0;
    if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations) return;
    emit timeout();
}
