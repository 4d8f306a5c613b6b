#include "platform/ZeroWindowWatch.h"

#include "zarvo/SocketOptions.h"

#include <QTimer>

// The kernel's own tcp_info: glibc's copy stops before the fields used here.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace {

using Clock = std::chrono::steady_clock;

// How far past now the user timeout is moved while probes are answered.
// Between probes the kernel waits at most what is left of it, so a device
// that stops answering is dropped about this long after its last answer.
constexpr std::chrono::milliseconds answeredProbesGrace{5000};
constexpr std::chrono::milliseconds checkEvery{1000};
// How often a send looks at the window: a closed one is noticed well
// within the 12 s of the user timeout, and polling at 1 ms does not pay a
// getsockopt for every line.
constexpr std::chrono::milliseconds lookAfterSendsEvery{250};

struct WindowState {
    bool known = false;
    bool closed = false;   // lines wait behind a zero window
    bool answered = false; // every probe sent so far has had its answer
};

WindowState windowOf(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    WindowState state;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
        return state;
    state.known = true;
    state.closed = info.tcpi_snd_wnd == 0 && info.tcpi_notsent_bytes > 0;
    state.answered = info.tcpi_probes == 0;
    return state;
}

void setUserTimeout(int fd, long long ms)
{
    const int value = static_cast<int>(ms);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
}

} // namespace

ZeroWindowWatch::ZeroWindowWatch(QObject* parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(checkEvery);
    connect(m_timer, &QTimer::timeout, this, &ZeroWindowWatch::check);
}

void ZeroWindowWatch::sent(int fd)
{
    if (m_timer->isActive()) return;
    const auto now = Clock::now();
    if (now - m_lookedAt < lookAfterSendsEvery) return;
    m_lookedAt = now;
    const WindowState state = windowOf(fd);
    if (!state.closed) return;
    m_fd = fd;
    m_closedSince = now;
    m_timer->start();
    check();
}

void ZeroWindowWatch::forget()
{
    m_timer->stop();
    m_lookedAt = {};
    m_fd = -1;
    m_raised = false;
}

void ZeroWindowWatch::check()
{
    const WindowState state = windowOf(m_fd);
    if (!state.known || !state.closed) {
        restore();
        return;
    }
    // An unanswered probe: the timeout already set runs out unmoved.
    if (!state.answered) return;
    using namespace std::chrono;
    const auto closedFor = duration_cast<milliseconds>(Clock::now() - m_closedSince);
    const auto timeout = std::max(closedFor + answeredProbesGrace, milliseconds(SocketOptions::userTimeoutMs));
    setUserTimeout(m_fd, timeout.count());
    m_raised = true;
}

void ZeroWindowWatch::restore()
{
    if (m_raised && m_fd >= 0) setUserTimeout(m_fd, SocketOptions::userTimeoutMs);
    forget();
}
