#include "Listener.h"

#include "SimLog.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace {

// The listeners that stopped for want of a descriptor, to be woken by a close
// anywhere in the process. One thread: the event loop's.
std::vector<Listener*>& stoppedListeners()
{
    static std::vector<Listener*> stopped;
    return stopped;
}

// The descriptor limit once an accept has taken one of the descriptors kept
// free, 0 until then. They are kept for the whole process (a process with
// none cannot even open the pipe the sanitizers' checks need), so once one
// listener has reached them no other accepts either, until a close.
rlim_t& reserveReachedAt()
{
    static rlim_t limit = 0;
    return limit;
}

// Connections taken per wake-up, so that a crowd at the door does not keep
// the event loop from the connections already in.
constexpr int acceptsPerWake = 64;

// The kernel's receive buffer of each connection, which the accepted sockets
// take from the listener. Requests are a few dozen bytes; without a bound
// the kernel grows the buffer to megabytes for a client that floods the
// device, all of which is read and judged, long after that client has gone.
constexpr int receiveBuffer = 64 * 1024;

// Descriptors left free when accepting stops.
constexpr int reserveDescriptors = 8;

// True when `fd`, just accepted, is among the last few below the limit.
// Descriptors are handed out lowest first, so every one below it is in use.
bool nearLimit(int fd, rlim_t* limit)
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return false;
    *limit = r.rlim_cur;
    return static_cast<rlim_t>(fd) + reserveDescriptors >= r.rlim_cur;
}

bool isOutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

Listener::Listener(SocketPoll& poll, QObject* parent)
    : QObject(parent)
    , m_poll(poll)
{
}

Listener::~Listener()
{
    std::erase(stoppedListeners(), this);
    if (m_fd < 0) return;
    m_poll.forget(m_fd, this);
    ::close(m_fd);
}

namespace {

// A non-blocking socket of the address's family, with the options every
// listener has, bound to `port`; -1 with errno set when it cannot be.
// `reuse`: SO_REUSEADDR, as QTcpServer sets it, so that a port just left by
// an earlier run can be bound again.
int boundSocket(const QHostAddress& address, quint16 port, bool reuse)
{
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6.sin6_addr, bytes.c, sizeof bytes.c);
        bool numeric = false;
        const uint scope = address.scopeId().toUInt(&numeric);
        in6.sin6_scope_id = numeric ? scope : ::if_nametoindex(address.scopeId().toLatin1().constData());
        size = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(address.toIPv4Address());
        size = sizeof in4;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || (reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0
        || (storage.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        || ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The kernel's own ports for outgoing connections, [low, high].
std::pair<int, int> ephemeralPorts()
{
    std::pair<int, int> range{32768, 60999};
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        int low = 0, high = 0;
        if (std::fscanf(f, "%d %d", &low, &high) == 2 && low > 0 && high >= low && high <= 65535) range = {low, high};
        std::fclose(f);
    }
    return range;
}

} // namespace

bool Listener::listen(const QHostAddress& address, quint16 port)
{
    const int fd = boundSocket(address, port, true);
    return fd >= 0 ? listenOn(fd) : failed(errno);
}

bool Listener::listenOn(int boundFd)
{
    m_fd = boundFd;
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (::listen(m_fd, SOMAXCONN) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0
        || !m_poll.watch(m_fd, this, EPOLLIN))
        return failed(errno);
    m_address = QHostAddress(reinterpret_cast<const sockaddr*>(&storage));
    m_port = m_address.protocol() == QAbstractSocket::IPv6Protocol
        ? ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port)
        : ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    return true;
}

bool Listener::failed(int error)
{
    m_error = QString::fromLocal8Bit(std::strerror(error));
    m_outOfDescriptors = isOutOfDescriptors(error);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    return false;
}

// A port of 0 for each of thousands of devices made the kernel search its
// ephemeral ports for a free one at every bind, a search that grows as they
// fill: 10,000 devices took 4.5 to 11.9 s, nearly all of it in the kernel,
// against 0.17 s for the same binds to ports named in order. So the ports
// are taken in order below the ephemeral ones (which the clients of a large
// fleet need for their own end of each connection), from a random start
// (two fleets started together do not race for the same ports), passing
// over any port another socket holds, even with SO_REUSEADDR (a test's
// reserved range, a connection in TIME_WAIT): each bind then costs what a
// named one does, and the ports are consecutive where nothing else holds one.
std::vector<int> Listener::bindRange(const QHostAddress& address, int count)
{
    constexpr int lowest = 1024; // below: the well-known ports, for root only
    const int highest = ephemeralPorts().first - 1;
    std::vector<int> fds;
    if (count < 1 || highest < lowest) return fds;
    const int span = highest - lowest + 1;
    const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
    for (int i = 0; i < span && static_cast<int>(fds.size()) < count; ++i) {
        const int fd = boundSocket(address, static_cast<quint16>(lowest + (start + i) % span), false);
        if (fd >= 0) {
            fds.push_back(fd);
            continue;
        }
        // Another's port: the next. Anything else (out of descriptors)
        // would fail each bind alike: the caller binds the rest itself, and
        // finds out why.
        if (errno != EADDRINUSE && errno != EACCES) break;
    }
    return fds;
}

void Listener::resumeAll()
{
    // Each is taken off the list as it is woken: one that finds no
    // descriptor again goes back on it, so a crowd of closes wakes it once each.
    reserveReachedAt() = 0;
    std::vector<Listener*> stopped;
    stopped.swap(stoppedListeners());
    for (Listener* listener : stopped) listener->resume();
}

void Listener::resume()
{
    if (!m_atLimit || m_fd < 0) return;
    m_poll.change(m_fd, this, EPOLLIN);
    // Tried at once, not only when the next client knocks: the log says the
    // device accepts again even when nobody is waiting.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_atLimit && m_fd >= 0) acceptWaiting();
        },
        Qt::QueuedConnection);
}

std::string Listener::name() const
{
    const QString host = m_address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + m_address.toString() + u']'
                                                                               : m_address.toString();
    return (host + u':' + QString::number(m_port)).toStdString();
}

void Listener::ready(std::uint32_t)
{
    acceptWaiting();
}

void Listener::acceptWaiting()
{
    const auto atReserve = [this](rlim_t limit) {
        stopAccepting("out of file descriptors (" + std::to_string(limit) + " allowed, "
            + std::to_string(reserveDescriptors) + " kept free)");
    };
    for (int i = 0; i < acceptsPerWake; ++i) {
        if (const rlim_t limit = reserveReachedAt()) {
            atReserve(limit);
            return;
        }
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            emit accepted(fd);
            if (rlim_t limit = 0; nearLimit(fd, &limit)) {
                reserveReachedAt() = limit;
                atReserve(limit);
                return;
            }
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (m_atLimit) {
                m_atLimit = false;
                SimLog::line("accepting connections again on " + name());
            }
            return;
        }
        if (isOutOfDescriptors(error)) {
            // Until a descriptor is freed every try would fail the same way.
            stopAccepting(std::strerror(error));
            return;
        }
        // Anything else concerns that one connection only (it was aborted or
        // refused on the way in): go on with the next.
    }
}

void Listener::stopAccepting(const std::string& reason)
{
    m_poll.change(m_fd, this, 0);
    if (!m_atLimit)
        SimLog::line("cannot accept connections on " + name() + ": " + reason + "; waiting for a connection to close");
    m_atLimit = true;
    if (std::find(stoppedListeners().begin(), stoppedListeners().end(), this) == stoppedListeners().end())
        stoppedListeners().push_back(this);
}
