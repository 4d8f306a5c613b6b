#include "Connection.h"

#include "zarvo/Escape.h"
#include "Failure.h"
#include "zarvo/SocketOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Ctl {

namespace {

using std::chrono::milliseconds;

// RFC 8305's "Connection Attempt Delay": long enough for a loopback or LAN
// device to answer first, short enough that a dead address costs little.
constexpr milliseconds connectionAttemptDelay{250};
// Attempts under way at once; a name with more addresses waits for one to fail.
constexpr std::size_t maxAttempts = 8;

// How long a new connection is listened to before the first request: what
// a device sends on accept comes one round trip after the connect is done
// (our ACK there, its bytes back), and the round trip is about what the
// connect took. Twice that, and a margin for the device to wake, covers it;
// a real device sends nothing, and a script waits no longer than needed.
std::chrono::microseconds greetingQuiet(Clock::duration connectTook)
{
    using std::chrono::microseconds;
    const auto wait = 2 * std::chrono::duration_cast<microseconds>(connectTook) + microseconds(1000);
    return std::min(wait, microseconds(100000));
}

// What a kind of reply is about, as a message names it.
const char* about(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::Outputs: return "the outputs";
    case ReplyKind::Inputs: return "the inputs";
    case ReplyKind::Counter0: return "counter0";
    case ReplyKind::Counter1: return "counter1";
    case ReplyKind::Counters: return "the counters";
    case ReplyKind::Other: break;
    }
    return "something else";
}

std::string asked(const std::vector<ReplyKind>& kinds, const std::vector<bool>& have)
{
    std::string out;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (have[i]) continue;
        if (!out.empty()) out += " and ";
        out += about(kinds[i]);
    }
    return out;
}

} // namespace

Requests& Requests::add(Request kind, int channel, bool on)
{
    m_wire += requestLine(kind, m_password, channel, on);
    m_traced.push_back(requestLine(kind, "***", channel, on));
    m_answers.push_back(answerKind(kind, channel));
    return *this;
}

Connection::Connection(ConnectionSettings settings, std::string password)
    : m_settings(std::move(settings))
    , m_password(std::move(password))
    , m_peer(peerName(m_settings.host, m_settings.port))
{
}

Connection::~Connection()
{
    close();
}

void Connection::traceLine(char mark, std::string_view text) const
{
    if (!m_settings.trace) return;
    std::string out;
    out.reserve(text.size() + 3);
    out.append(1, mark).append(" ").append(text).append("\n");
    std::fwrite(out.data(), 1, out.size(), stderr);
}

void Connection::open()
{
    close();
    const Clock::time_point deadline = Clock::now() + milliseconds(m_settings.connectTimeoutMs);
    const std::vector<SocketAddress> addresses
        = m_resolver.lookUp(m_settings.host, m_settings.port, deadline, m_settings.connectTimeoutMs);
    m_fd = dial(inDialingOrder(addresses), deadline);
    traceLine('*', "connected");
    listenFirst(deadline);
}

// A name's addresses as the resolver sorted them (RFC 6724), the families
// taking turns from the first one on (RFC 8305): a name whose IPv6 address
// is dead reaches its IPv4 one after one stagger, not after the others of
// its family.
std::vector<SocketAddress> Connection::inDialingOrder(const std::vector<SocketAddress>& addresses)
{
    std::vector<SocketAddress> first, other;
    for (const SocketAddress& a : addresses)
        (a.address.ss_family == addresses.front().address.ss_family ? first : other).push_back(a);
    std::vector<SocketAddress> out;
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

// Every address, each attempt begun 250 ms after the one before or at once
// when that one fails; the first connection made wins, the others are
// closed. All within --connect-timeout.
int Connection::dial(const std::vector<SocketAddress>& addresses, Clock::time_point deadline)
{
    struct Attempt {
        int fd;
        Clock::time_point started;
    };
    std::vector<Attempt> pending;
    const auto closeAll = [&] {
        for (const Attempt& a : pending) ::close(a.fd);
        pending.clear();
    };
    std::string why = "no address";
    std::size_t next = 0;
    Clock::time_point nextStart = Clock::now();
    for (;;) {
        while (
            next < addresses.size() && pending.size() < maxAttempts && (Clock::now() >= nextStart || pending.empty())) {
            const SocketAddress& address = addresses[next++];
            traceLine('*', "connecting to " + address.text());
            const Clock::time_point started = Clock::now();
            const int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                why = std::string("socket: ") + std::strerror(errno);
                continue;
            }
            SocketOptions::applyTo(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
                closeAll();
                m_connectTook = Clock::now() - started;
                return fd;
            }
            if (errno != EINPROGRESS) {
                why = std::strerror(errno);
                ::close(fd);
                continue;
            }
            pending.push_back({fd, started});
            nextStart = started + connectionAttemptDelay;
        }
        if (pending.empty()) break;
        std::vector<pollfd> polled;
        for (const Attempt& a : pending) polled.push_back({a.fd, POLLOUT, 0});
        const bool another = next < addresses.size() && pending.size() < maxAttempts;
        const Clock::time_point until = another ? std::min(nextStart, deadline) : deadline;
        const Wait w = waitUntil(until, polled.data(), unsigned(polled.size()));
        if (w == Wait::Stopped) {
            closeAll();
            throw Stopped{};
        }
        if (w == Wait::TimedOut) {
            if (Clock::now() < deadline) continue; // time for the next address
            why = "no answer to the attempt within " + std::to_string(m_settings.connectTimeoutMs) + " ms";
            break;
        }
        for (std::size_t i = polled.size(); i-- > 0;) {
            if (polled[i].revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(polled[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
            if (error == 0) {
                const Attempt won = pending[i];
                pending.erase(pending.begin() + std::ptrdiff_t(i));
                closeAll();
                m_connectTook = Clock::now() - won.started;
                return won.fd;
            }
            why = std::strerror(error);
            ::close(polled[i].fd);
            pending.erase(pending.begin() + std::ptrdiff_t(i));
            nextStart = Clock::now(); // a refusal: the next address at once
        }
    }
    closeAll();
    throw Failure(NoConnection, "no connection to " + m_peer + ": " + why);
}

// A device may speak first, a reply of its own on accept: that is no answer
// to the request that follows, but it would arrive after it were the request
// sent at once. So the line is listened to briefly before; what comes is
// dropped with what comes before any request.
void Connection::listenFirst(Clock::time_point deadline)
{
    if (m_buffer.empty()) m_buffer.resize(64 * 1024);
    for (int reads = 0; reads < 16; ++reads) {
        pollfd p{m_fd, POLLIN, 0};
        const Wait w = waitUntil(std::min(deadline, Clock::now() + greetingQuiet(m_connectTook)), &p, 1);
        if (w == Wait::Stopped) throw Stopped{};
        if (w == Wait::TimedOut || receive() == 0) return;
    }
}

void Connection::close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_reader.clear();
    m_ready.clear();
    m_lastByte = '\0';
    m_skipRest = false;
}

void Connection::lost(const std::string& why)
{
    close();
    throw Failure(NoConnection, "connection to " + m_peer + " lost: " + why);
}

// Replies that came before a request answer an earlier one, or none: a
// device that acknowledged twice, a reply sent on accept, a flood. What the
// socket holds now is read and dropped; if the last byte received belongs
// to a reply, that reply was cut and its rest, still on its way, goes too.
void Connection::dropWhatCameBefore()
{
    m_dropped = m_reader.piece().size();
    for (const Reply& r : m_ready) m_dropped += r.bytes.size();
    m_ready.clear();
    m_reader.clear();
    int waiting = 0;
    if (!m_quiet && ::ioctl(m_fd, FIONREAD, &waiting) < 0) waiting = 0;
    m_quiet = false;
    if (m_buffer.empty()) m_buffer.resize(64 * 1024);
    // Only what is there now: a flood that goes on is dropped at the next request.
    for (std::size_t left = std::size_t(std::max(waiting, 0)); left > 0;) {
        const ssize_t got = ::recv(m_fd, m_buffer.data(), std::min(left, m_buffer.size()), MSG_DONTWAIT);
        if (got == 0) lost("closed by the device");
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            lost(std::strerror(errno));
        }
        m_dropped += std::size_t(got);
        m_lastByte = m_buffer[std::size_t(got) - 1];
        left -= std::min(left, std::size_t(got));
    }
    m_skipRest = ReplyReader::belongsToReply(m_lastByte);
    if (m_dropped > 0) traceLine('*', "dropped " + std::to_string(m_dropped) + " bytes that came before the request");
}

void Connection::send(const std::string& wire, Clock::time_point deadline)
{
    std::size_t done = 0;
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
        if (w == Wait::Stopped) throw Stopped{};
        if (w == Wait::TimedOut)
            throw Failure(NoAnswer,
                "the device at " + m_peer + " takes no more requests (" + std::to_string(m_settings.timeoutMs)
                    + " ms)");
    }
}

void Connection::take(std::string_view bytes)
{
    if (bytes.empty()) return;
    m_lastByte = bytes.back();
    if (m_skipRest) {
        // The rest of a reply cut by the drop ends at its terminator.
        const auto end
            = std::find_if(bytes.begin(), bytes.end(), [](char c) { return !ReplyReader::belongsToReply(c); });
        if (end == bytes.end()) return;
        m_skipRest = false;
        bytes.remove_prefix(std::size_t(end - bytes.begin()) + 1);
    }
    for (Reply& reply : m_reader.feed(bytes, Clock::now())) {
        if (m_settings.trace) traceLine('<', escaped(reply.bytes, m_password));
        m_ready.push_back(std::move(reply));
    }
}

std::size_t Connection::receive()
{
    for (;;) {
        const ssize_t got = ::recv(m_fd, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (got == 0) lost("closed by the device");
        if (got > 0) {
            take(std::string_view(m_buffer.data(), std::size_t(got)));
            return std::size_t(got);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        lost(std::strerror(errno));
    }
}

std::optional<Reply> Connection::nextReply(Clock::time_point deadline)
{
    for (;;) {
        if (!m_ready.empty()) {
            Reply reply = std::move(m_ready.front());
            m_ready.pop_front();
            return reply;
        }
        for (Reply& reply : m_reader.expire(Clock::now())) {
            if (m_settings.trace) traceLine('<', escaped(reply.bytes, m_password));
            m_ready.push_back(std::move(reply));
        }
        if (!m_ready.empty()) continue;
        // A piece with a foreign terminator is taken once its quiet is
        // over, even past the deadline; a cut one waits until the deadline.
        const auto due = m_reader.deadline();
        pollfd p{m_fd, POLLIN, 0};
        const Wait w = waitUntil(due ? *due : deadline, &p, 1);
        if (w == Wait::Stopped) throw Stopped{};
        if (w == Wait::TimedOut) {
            if (due) continue;
            return std::nullopt;
        }
        receive();
    }
}

void Connection::pauseUntil(Clock::time_point until)
{
    if (m_buffer.empty()) m_buffer.resize(64 * 1024);
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const Wait w = waitUntil(until, &p, 1);
        if (w == Wait::Stopped) throw Stopped{};
        if (w == Wait::TimedOut) break;
        dropWhatCameBefore();
    }
    m_quiet = true;
}

std::vector<Reply> Connection::exchange(const Requests& requests, Clock::time_point deadline)
{
    if (m_buffer.empty()) m_buffer.resize(64 * 1024);
    dropWhatCameBefore();
    for (const std::string& line : requests.traced()) traceLine('>', line);
    send(requests.wire(), deadline);

    const std::vector<ReplyKind>& kinds = requests.answers();
    std::vector<Reply> answers(kinds.size());
    std::vector<bool> have(kinds.size(), false);
    std::size_t pending = kinds.size();
    std::size_t skipped = 0;
    std::string firstSkipped;
    while (pending > 0) {
        std::optional<Reply> reply = nextReply(deadline);
        if (!reply) {
            const std::string within = " within " + std::to_string(m_settings.timeoutMs) + " ms";
            // What the device said decides, not when the deadline cut it:
            // a device that answered with another kind is wrong, whatever
            // piece of its next reply is on its way.
            if (skipped > 0)
                throw Failure(NotAsAsked,
                    "the device at " + m_peer + " answered with '" + firstSkipped + "'"
                        + (skipped > 1 ? " (and " + std::to_string(skipped - 1) + " more replies)" : std::string())
                        + " where a reply about " + asked(kinds, have) + " was asked");
            if (m_reader.waiting())
                throw Failure(
                    NoAnswer, "the reply '" + escaped(m_reader.piece(), m_password) + "' did not end" + within);
            throw Failure(NoAnswer,
                "no answer from " + m_peer + " about " + asked(kinds, have) + within
                    + " (a device does not answer a wrong password)");
        }
        std::size_t i = 0;
        while (i < kinds.size() && (have[i] || kinds[i] != reply->kind)) ++i;
        if (i == kinds.size()) {
            if (skipped++ == 0) firstSkipped = escaped(reply->bytes, m_password);
            continue;
        }
        if (reply->failure) throw Failure(NotAsAsked, "the device's reply cannot be read: " + *reply->failure);
        have[i] = true;
        answers[i] = std::move(*reply);
        --pending;
    }
    if (skipped > 0) traceLine('*', "skipped " + std::to_string(skipped) + " replies of other kinds");
    return answers;
}

} // namespace Ctl
