#include "zarvo/Dialer.h"

#include "zarvo/SocketOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

std::string addressText(const sockaddr_storage& address, socklen_t length)
{
    // getnameinfo, not inet_ntop: a link-local address keeps its zone
    // ("fe80::1%lo"), without which it names no one interface's neighbour.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return "?";
    char numeric[NI_MAXHOST] = "?";
    if (::getnameinfo(
            reinterpret_cast<const sockaddr*>(&address), length, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST)
        != 0)
        std::strcpy(numeric, "?");
    const bool six = address.ss_family == AF_INET6;
    const int port = six ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return (six ? "[" + std::string(numeric) + "]" : std::string(numeric)) + ":" + std::to_string(port);
}

std::string limitText(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

namespace {

std::vector<int> familiesOf(const std::vector<Dialer::Address>& addresses)
{
    std::vector<int> families;
    families.reserve(addresses.size());
    for (const Dialer::Address& a : addresses) families.push_back(a.address.ss_family);
    return families;
}

} // namespace

Dialer::Dialer(
    std::vector<Address> addresses, Clock::time_point now, Clock::time_point end, std::chrono::milliseconds limit)
    : m_addresses(std::move(addresses))
    , m_dial(familiesOf(m_addresses), now, std::max(end - now, Clock::duration::zero()))
    , m_end(end)
    , m_limit(limit)
{
}

Dialer::~Dialer()
{
    closeAll();
    if (m_connected >= 0) ::close(m_connected);
}

void Dialer::closeAll()
{
    for (const Attempt& a : m_attempts) ::close(a.fd);
    m_attempts.clear();
}

std::vector<std::size_t> Dialer::step(Clock::time_point now)
{
    std::vector<std::size_t> started;
    if (m_over) return started;
    for (const std::size_t i : m_dial.due(now)) {
        started.push_back(i);
        m_tried.push_back(i);
        const Address& address = m_addresses[i];
        const int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_lastError = std::string("socket: ") + std::strerror(errno);
            m_dial.failed(i, now);
            continue;
        }
        // Keepalive, the user timeout and TCP_NODELAY: a silent device fails
        // the connection within seconds, in every program.
        SocketOptions::applyTo(fd);
        m_attempts.push_back({fd, i, now});
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
            m_connected = fd;
            m_attempts.pop_back();
            m_took = Clock::now() - now;
            break;
        }
        if (errno != EINPROGRESS) fail(m_attempts.size() - 1, errno, now);
    }
    if (m_connected >= 0) {
        closeAll();
        m_over = true;
        return started;
    }
    // A failure makes the next address due at once: start it now.
    if (!m_dial.over(now) && m_dial.deadline() && *m_dial.deadline() <= now && now < m_end) {
        std::vector<std::size_t> more = step(now);
        started.insert(started.end(), more.begin(), more.end());
        return started;
    }
    if (now >= m_end || m_dial.over(now)) {
        // Run out of time, whatever failed before: that is the last error.
        if (now >= m_end || m_lastError.empty()) m_lastError = "no answer within " + limitText(m_limit);
        closeAll();
        m_over = true;
    }
    return started;
}

void Dialer::fail(std::size_t attempt, int error, Clock::time_point now)
{
    m_lastError = std::strerror(error);
    ::close(m_attempts[attempt].fd);
    m_dial.failed(m_attempts[attempt].address, now);
    m_attempts.erase(m_attempts.begin() + std::ptrdiff_t(attempt));
}

std::vector<int> Dialer::attempts() const
{
    std::vector<int> fds;
    fds.reserve(m_attempts.size());
    for (const Attempt& a : m_attempts) fds.push_back(a.fd);
    return fds;
}

std::optional<Dialer::Clock::time_point> Dialer::deadline() const
{
    if (m_over) return std::nullopt;
    return std::min(m_dial.deadline().value_or(m_end), m_end);
}

void Dialer::writable(int fd, Clock::time_point now)
{
    const auto it = std::find_if(m_attempts.begin(), m_attempts.end(), [fd](const Attempt& a) { return a.fd == fd; });
    if (m_over || it == m_attempts.end()) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    if (error != 0) {
        fail(std::size_t(it - m_attempts.begin()), error, now);
        return;
    }
    m_connected = fd;
    m_took = now - it->started;
    m_attempts.erase(it);
    closeAll();
    m_over = true;
}

int Dialer::take()
{
    const int fd = m_connected;
    m_connected = -1;
    return fd;
}

std::string Dialer::failure() const
{
    if (m_addresses.empty()) return "no address";
    std::string tried;
    for (const std::size_t i : m_tried) {
        if (!tried.empty()) tried += ", ";
        tried += addressText(m_addresses[i].address, m_addresses[i].length);
    }
    const std::string why = m_lastError.empty() ? "no answer within " + limitText(m_limit) : m_lastError;
    return tried.empty() ? why : why + " (tried " + tried + ")";
}
