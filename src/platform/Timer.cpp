#include "platform/Timer.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// The shortest interval for the coarse QTimer, and the longest it can hold.
constexpr std::uint32_t shortestCoarse = 20;
constexpr std::uint32_t longestCoarse = 1u << 30;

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
    , m_coarse(new QTimer(this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &Timer::expired);
    m_coarse->setTimerType(Qt::CoarseTimer);
    connect(m_coarse, &QTimer::timeout, this, &Timer::timeout);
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
    m_coarse->stop();
    const bool coarse = milliseconds >= shortestCoarse && milliseconds <= longestCoarse;
    itimerspec period{}; // all zero: stopped
    if (!coarse) {
        period.it_interval.tv_sec = milliseconds / 1000;
        period.it_interval.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
        period.it_value = period.it_interval;
    }
    // Setting the timerfd also clears the ticks that fell due under the old
    // interval, so none of them follows at once.
    ::timerfd_settime(m_fd, 0, &period, nullptr);
    if (coarse) m_coarse->start(static_cast<int>(milliseconds));
}

void Timer::expired()
{
    // Nothing to read when the interval was changed since the wake-up.
    std::uint64_t expirations = 0;
    if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations) return;
    emit timeout();
}
