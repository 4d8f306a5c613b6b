#include "SocketPoll.h"

#include "SimLog.h"

#include <algorithm>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// Reports taken in one pass; then the event loop runs its timers, the
// console and posted events, and the next pass takes the sockets still ready.
constexpr int reportsPerPass = 256;

} // namespace

SocketPoll::SocketPoll(QObject* parent)
    : QObject(parent)
    , m_fd(::epoll_create1(EPOLL_CLOEXEC))
    , m_notifier(QSocketNotifier::Read, this)
{
    connect(&m_notifier, &QSocketNotifier::activated, this, &SocketPoll::runPass);
    if (m_fd >= 0) {
        m_notifier.setSocket(m_fd);
        m_notifier.setEnabled(true);
    }
}

SocketPoll::~SocketPoll()
{
    if (m_fd >= 0) ::close(m_fd);
}

bool SocketPoll::watch(int fd, Watcher* watcher, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = watcher;
    return ::epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void SocketPoll::change(int fd, Watcher* watcher, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = watcher;
    ::epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &event);
}

void SocketPoll::forget(int fd, Watcher* watcher)
{
    ::epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, nullptr);
    std::erase(m_afterPass, watcher);
    std::replace(m_due.begin(), m_due.end(), watcher, static_cast<Watcher*>(nullptr));
}

void SocketPoll::afterPass(Watcher* watcher)
{
    m_afterPass.push_back(watcher);
    if (!m_inPass && !m_endQueued) {
        m_endQueued = true;
        QMetaObject::invokeMethod(this, &SocketPoll::endPass, Qt::QueuedConnection);
    }
}

void SocketPoll::runPass()
{
    epoll_event events[reportsPerPass];
    const int count = ::epoll_wait(m_fd, events, reportsPerPass, 0);
    m_inPass = true;
    for (int i = 0; i < count; ++i) static_cast<Watcher*>(events[i].data.ptr)->ready(events[i].events);
    m_inPass = false;
    endPass();
}

void SocketPoll::endPass()
{
    m_endQueued = false;
    // The log of a pass leaves before its replies, so that a client that has
    // its reply finds the line that logged the request.
    SimLog::flush();
    // What is asked for from here on waits for the next pass: one write per
    // socket and pass, as with a socket notifier.
    m_due.swap(m_afterPass);
    for (Watcher* watcher : m_due) {
        if (watcher) watcher->passEnded();
    }
    m_due.clear();
}
