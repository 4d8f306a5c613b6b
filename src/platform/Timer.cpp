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
    itimerspec period{}; // all zero: stopped
    period.it_interval.tv_sec = milliseconds / 1000;
    period.it_interval.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    period.it_value = period.it_interval;
    // Setting the timerfd also clears the ticks that fell due under the old
    // interval, so none of them follows at once.
    ::timerfd_settime(m_fd, 0, &period, nullptr);
}

void Timer::expired()
{
    // Nothing to read when the interval was changed since the wake-up.
    std::uint64_t expirations = 0;
    if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations) return;
    emit timeout();
}
