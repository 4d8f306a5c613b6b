#include "Connection.h"

#include "Failure.h"
#include "Output.h"
#include "SocketOptions.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ctl {

namespace stop {

namespace {
volatile std::sig_atomic_t stopRequested = 0;
bool catching = false;
sigset_t waitMask; // the mask while waiting: the caught signals let through

extern "C" void onSignal(int)
{
    stopRequested = 1;
}
} // namespace

void catchSignals()
{
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the wait that the signal lands in must return.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_BLOCK, &both, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    catching = true;
}

bool requested()
{
    return stopRequested != 0;
}

} // namespace stop

Wait waitUntil(Clock::time_point deadline, pollfd* fds, unsigned count)
{
    for (;;) {
        if (stop::requested()) return Wait::Stopped;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Wait::TimedOut;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ::ppoll(fds, count, &timeout, stop::catching ? &stop::waitMask : nullptr);
        if (ready > 0) return Wait::Ready;
        if (ready < 0 && errno != EINTR) throw Failure(NoConnection, std::string("poll: ") + std::strerror(errno));
    }
}

Requests& Requests::add(Request kind, int channel, bool on)
{
    m_wire += requestLine(kind, m_password, channel, on);
    m_shown.push_back(requestLine(kind, "***", channel, on));
    return *this;
}

Connection::Connection(std::string host, int port, int timeoutMs, bool trace, std::string password)
    : m_host(std::move(host))
    , m_port(port)
    , m_timeoutMs(timeoutMs)
    , m_trace(trace)
    , m_password(std::move(password))
    , m_peer(m_host + ":" + std::to_string(port))
{
}

Connection::~Connection()
{
    close();
}

void Connection::traceLine(char mark, std::string_view text) const
{
    if (!m_trace) return;
    std::string out;
    out.reserve(text.size() + 3);
    out.append(1, mark).append(" ").append(text).append("\n");
    std::fwrite(out.data(), 1, out.size(), stderr);
}

bool Connection::open(Clock::time_point deadline)
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(m_host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        const std::string why = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
        throw Failure(NoConnection, "cannot find the device '" + m_host + "': " + why);
    }
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    char dotted[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    traceLine('*', "connecting to " + std::string(dotted) + ":" + std::to_string(m_port));

    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw Failure(NoConnection, std::string("socket: ") + std::strerror(errno));
    socketoptions::applyTo(m_fd);
    int error = 0;
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{m_fd, POLLOUT, 0};
            const Wait w = waitUntil(deadline, &p, 1);
            if (w == Wait::Stopped) {
                close();
                return false;
            }
            if (w == Wait::TimedOut) {
                close();
                throw Failure(NoConnection,
                    "no connection to " + m_peer + ": no answer to the attempt within " + std::to_string(m_timeoutMs)
                        + " ms");
            }
            socklen_t length = sizeof error;
            if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
        }
    }
    if (error != 0) {
        close();
        throw Failure(NoConnection, "no connection to " + m_peer + ": " + std::strerror(error));
    }
    traceLine('*', "connected");
    return true;
}

void Connection::close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_reader.clear();
    m_ready.clear();
}

void Connection::lost(const std::string& why)
{
    close();
    throw Failure(NoConnection, "connection to " + m_peer + " lost: " + why);
}

void Connection::send(const Requests& requests)
{
    for (const std::string& line : requests.shown()) traceLine('>', line);
    const std::string& wire = requests.wire();
    std::size_t done = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    while (done < wire.size()) {
        const ssize_t sent = ::send(m_fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (sent >= 0) {
            done += std::size_t(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) lost(std::strerror(errno));
        // The device has stopped reading: wait for room, as long as for an answer.
        pollfd p{m_fd, POLLOUT, 0};
        const Wait w = waitUntil(deadline, &p, 1);
        if (w == Wait::Stopped) return;
        if (w == Wait::TimedOut)
            throw Failure(NoAnswer,
                "the device at " + m_peer + " takes no more requests (" + std::to_string(m_timeoutMs) + " ms)");
    }
}

std::optional<Reply> Connection::nextReply(Clock::time_point deadline)
{
    if (m_buffer.empty()) m_buffer.resize(64 * 1024);
    const auto keep = [this](std::vector<Reply> replies) {
        for (Reply& reply : replies) {
            if (m_trace) traceLine('<', shown(reply.bytes, m_password));
            m_ready.push_back(std::move(reply));
        }
    };
    for (;;) {
        if (!m_ready.empty()) {
            Reply reply = std::move(m_ready.front());
            m_ready.pop_front();
            return reply;
        }
        keep(m_reader.expire(Clock::now()));
        if (!m_ready.empty()) continue;
        // A piece with a foreign terminator is taken once its quiet is
        // over, even past the deadline; a cut one waits until the deadline.
        const auto due = m_reader.deadline();
        pollfd p{m_fd, POLLIN, 0};
        const Wait w = waitUntil(due ? *due : deadline, &p, 1);
        if (w == Wait::Stopped) return std::nullopt;
        if (w == Wait::TimedOut) {
            if (due) continue;
            return std::nullopt;
        }
        const ssize_t got = ::recv(m_fd, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (got == 0) lost("closed by the device");
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            lost(std::strerror(errno));
        }
        keep(m_reader.feed(std::string_view(m_buffer.data(), std::size_t(got)), Clock::now()));
    }
}

} // namespace ctl
