#include "Address.h"

#include "zarvo/Escape.h"
#include "Failure.h"
#include "zarvo/IntConv.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace Ctl {

std::optional<HostText> readHost(std::string_view text)
{
    HostText out;
    std::string_view portText;
    bool hasPort = false;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            hasPort = true;
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
            out.host = std::string(text.substr(0, colon));
            portText = text.substr(colon + 1);
            hasPort = true;
        } else {
            out.host = std::string(text); // a name, an IPv4 address, or an IPv6 address without a port
        }
    }
    // No name or address holds a blank or a control byte; one that does is
    // a mistake of the script (a stray line end), not a name to look up.
    if (out.host.empty()) return std::nullopt;
    for (const char c : out.host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    if (hasPort) {
        const auto port = decimalFrom(portText, 65535);
        if (!port || *port == 0) return std::nullopt;
        out.port = static_cast<int>(*port);
    }
    return out;
}

std::string peerName(std::string_view host, int port)
{
    const std::string text = escaped(host);
    const bool v6 = host.find(':') != std::string_view::npos;
    return (v6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

std::string SocketAddress::text() const
{
    // getnameinfo, not inet_ntop: a link-local address keeps its zone
    // ("fe80::1%lo"), without which it names no one interface's neighbour.
    char numeric[NI_MAXHOST] = "?";
    if (::getnameinfo(
            reinterpret_cast<const sockaddr*>(&address), length, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST)
        != 0)
        std::strcpy(numeric, "?");
    const int port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                                   : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return peerName(numeric, port);
}

struct Resolver::Job {
    std::string host;
    std::string service;
    int pipe[2] = {-1, -1}; // the thread writes a byte to [1] when it is done
    std::atomic<bool> done{false};
    int status = 0;
    int error = 0;
    addrinfo* found = nullptr;

    ~Job()
    {
        if (found) ::freeaddrinfo(found);
        for (int fd : pipe)
            if (fd >= 0) ::close(fd);
    }
};

Resolver::Resolver() = default;
Resolver::~Resolver() = default;

namespace {

addrinfo hintsFor(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

std::vector<SocketAddress> addresses(const addrinfo* found)
{
    std::vector<SocketAddress> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        SocketAddress s;
        std::memcpy(&s.address, a->ai_addr, a->ai_addrlen);
        s.length = a->ai_addrlen;
        out.push_back(s);
    }
    return out;
}

[[noreturn]] void unknown(const std::string& host, int status, int error)
{
    const std::string why = status == EAI_SYSTEM ? std::strerror(error) : gai_strerror(status);
    throw Failure(NoConnection, "cannot find the device '" + escaped(host) + "': " + why);
}

} // namespace

std::vector<SocketAddress> Resolver::lookUp(
    const std::string& host, int port, Clock::time_point deadline, int timeoutMs)
{
    const std::string service = std::to_string(port);
    {
        const addrinfo hints = hintsFor(AI_NUMERICHOST | AI_NUMERICSERV);
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
            std::vector<SocketAddress> out = addresses(found);
            ::freeaddrinfo(found);
            return out;
        }
    }
    if (!m_job || m_job->host != host || m_job->service != service) {
        auto job = std::make_shared<Job>();
        job->host = host;
        job->service = service;
        if (::pipe2(job->pipe, O_CLOEXEC | O_NONBLOCK) < 0)
            throw Failure(NoConnection, std::string("pipe: ") + std::strerror(errno));
        std::thread([job] {
            const addrinfo hints = hintsFor(AI_NUMERICSERV);
            job->status = ::getaddrinfo(job->host.c_str(), job->service.c_str(), &hints, &job->found);
            job->error = errno;
            job->done.store(true, std::memory_order_release);
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(job->pipe[1], &byte, 1);
        }).detach();
        m_job = std::move(job);
    }
    pollfd p{m_job->pipe[0], POLLIN, 0};
    const Wait w = m_job->done.load(std::memory_order_acquire) ? Wait::Ready : waitUntil(deadline, &p, 1);
    if (w == Wait::Stopped) throw Stopped{};
    if (w == Wait::TimedOut || !m_job->done.load(std::memory_order_acquire))
        throw Failure(NoConnection,
            "cannot find the device '" + escaped(host) + "': no answer from the name service within "
                + std::to_string(timeoutMs) + " ms");
    const std::shared_ptr<Job> job = std::move(m_job);
    if (job->status != 0) unknown(host, job->status, job->error);
    return addresses(job->found);
}

} // namespace Ctl
