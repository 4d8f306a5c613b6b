#include "Connection.h"

#include "Failure.h"
#include "zarvo/Dialer.h"
#include "zarvo/Escape.h"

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

// "1 reply", "2 replies".
std::string counted(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

void merge(Values& into, const Values& from)
{
    for (auto field : {&Values::output0, &Values::output1, &Values::input0, &Values::input1})
        if (from.*field) into.*field = from.*field;
    for (auto field : {&Values::counter0, &Values::counter1})
        if (from.*field) into.*field = from.*field;
}

} // namespace

Connection::Connection(ConnectionSettings settings, std::string password)
    : m_settings(std::move(settings))
    , m_password(password)
    , m_peer(peerName(m_settings.host, m_settings.port))
    , m_exchange(std::move(password), milliseconds(m_settings.timeoutMs))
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

void Connection::traceReplies(const std::vector<Event>& events)
{
    if (!m_settings.trace) return;
    for (const Event& e : events)
        if (!e.reply.bytes.empty()) traceLine('<', m_traceMask.quote(e.reply.bytes));
}

void Connection::open()
{
    close();
    const Clock::time_point deadline = Clock::now() + milliseconds(m_settings.connectTimeoutMs);
    const std::vector<SocketAddress> addresses
        = m_resolver.lookUp(m_settings.host, m_settings.port, deadline, m_settings.connectTimeoutMs);
    m_fd = dial(addresses, deadline);
    traceLine('*', "connected");
    if (m_settings.trace) m_traceMask = PasswordMask(m_password);
    if (m_buffer.empty()) m_buffer.resize(64 * 1024);
    listenFirst();
}

// Connects to the addresses as Dial orders and staggers them (the shared
// Dialer); the first connection made wins, and the attempts still under way
// are closed.
int Connection::dial(const std::vector<SocketAddress>& addresses, Clock::time_point deadline)
{
    std::vector<Dialer::Address> to;
    to.reserve(addresses.size());
    for (const SocketAddress& a : addresses) to.push_back({a.address, a.length});
    Dialer dialer(std::move(to), Clock::now(), deadline, milliseconds(m_settings.connectTimeoutMs));
    const auto step = [&] {
        for (const std::size_t i : dialer.step(Clock::now())) traceLine('*', "connecting to " + addresses[i].text());
    };
    step();
    while (!dialer.over()) {
        std::vector<pollfd> polled;
        for (const int fd : dialer.attempts()) polled.push_back({fd, POLLOUT, 0});
        const Wait w = waitUntil(*dialer.deadline(), polled.data(), unsigned(polled.size()));
        if (w == Wait::Stopped) throw Stopped{};
        for (const pollfd& p : polled)
            if (p.revents != 0) dialer.writable(p.fd, Clock::now());
        step();
    }
    const int fd = dialer.take();
    if (fd < 0) throw Failure(NoConnection, "no connection to " + m_peer + ": " + dialer.failure());
    m_connectTook = dialer.took();
    return fd;
}

// A device may speak first, a reply of its own on accept: that is no answer
// to the request that follows, but it would arrive after it were the request
// sent at once. So the line is listened to briefly before; what comes is fed
// to the Exchange, for which it answers nothing. The quiet is its own time,
// after the connect and outside --connect-timeout: cut short by a tight
// connect timeout, it would let a greeting through as the answer.
void Connection::listenFirst()
{
#ifdef ZARVO_CTL_NO_GREETING_QUIET
    // Only the benchmark's copy (bench/CMakeLists.txt): what a get costs
    // beside the quiet, which is a deliberate wait, not work.
    return;
#endif
    const Clock::time_point until = Clock::now() + greetingQuiet(m_connectTook);
    std::size_t replies = 0;
    for (int reads = 0; reads < 16; ++reads) {
        pollfd p{m_fd, POLLIN, 0};
        const Wait w = waitUntil(until, &p, 1);
        if (w == Wait::Stopped) throw Stopped{};
        if (w == Wait::TimedOut) break;
        const std::vector<Event> events = receive();
        traceReplies(events);
        for (const Event& e : events) replies += e.reply.bytes.empty() ? 0 : 1;
    }
    // The trace shows them as replies; this says they answered nothing.
    if (replies > 0)
        traceLine('*', "dropped " + counted(replies, "reply", "replies") + " sent on connecting, before the request");
}

void Connection::close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_exchange.reset();
    m_quiet = false;
    m_ended = false;
}

void Connection::lost(const std::string& why)
{
    close();
    throw Failure(NoConnection, "connection to " + m_peer + " lost: " + why);
}

// The device has closed its end and said all it will: a piece that ends on
// its own terminator is a reply now, not after its quiet, as the window takes
// it, so that an answer the device sent before it closed counts. What that
// completes is given once; the connection is then lost to whatever needs it
// next (a read-back included: the switch stays unconfirmed).
std::vector<Event> Connection::ended()
{
    std::vector<Event> last = m_ended ? std::vector<Event>{} : m_exchange.end(Clock::now());
    m_ended = true;
    if (last.empty()) lost("closed by the device");
    return last;
}

// What came before a request answers an earlier one, or none: a device that
// acknowledged twice, a reply sent on accept, a flood. What the socket holds
// now is fed to the Exchange before the request goes out, so that it knows
// it came before (and the rest of a reply cut there is no answer either).
std::vector<Event> Connection::feedWhatIsThere()
{
    if (m_ended) lost("closed by the device");
    int waiting = 0;
    if (!m_quiet && ::ioctl(m_fd, FIONREAD, &waiting) < 0) waiting = 0;
    m_quiet = false;
    std::vector<Event> events;
    std::size_t fed = 0;
    // Only what is there now: a flood that goes on is fed at the next request.
    for (std::size_t left = std::size_t(std::max(waiting, 0)); left > 0;) {
        const ssize_t got = ::recv(m_fd, m_buffer.data(), std::min(left, m_buffer.size()), MSG_DONTWAIT);
        if (got == 0) {
            // Before a request, which the device will never see.
            traceReplies(ended());
            lost("closed by the device");
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            lost(std::strerror(errno));
        }
        std::vector<Event> more = m_exchange.feed(std::string_view(m_buffer.data(), std::size_t(got)), Clock::now());
        events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        fed += std::size_t(got);
        left -= std::min(left, std::size_t(got));
    }
    if (fed > 0) traceLine('*', "read " + std::to_string(fed) + " bytes that came before the request");
    return events;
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

// An answer is a few bytes. A read of a few KiB holds it; what a flooding
// device sends beyond that stays in the socket and is dropped unread before
// the next request, instead of being read reply by reply now.
constexpr std::size_t answerRead = 4096;

std::vector<Event> Connection::receive()
{
    for (;;) {
        const ssize_t got = ::recv(m_fd, m_buffer.data(), std::min(answerRead, m_buffer.size()), MSG_DONTWAIT);
        if (got == 0) return ended();
        if (got > 0) return m_exchange.feed(std::string_view(m_buffer.data(), std::size_t(got)), Clock::now());
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        lost(std::strerror(errno));
    }
}

void Connection::pauseUntil(Clock::time_point until)
{
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const Wait w = waitUntil(until, &p, 1);
        if (w == Wait::Stopped) throw Stopped{};
        if (w == Wait::TimedOut) break;
        // A read, not only what FIONREAD counts: a close is readable with
        // nothing to count, and is found now, not at the next round.
        traceReplies(receive());
    }
    m_quiet = true;
}

Answers Connection::ask(const std::vector<Ask>& asks, Clock::time_point deadline, bool confirm)
{
    std::vector<Event> before = feedWhatIsThere();
    traceReplies(before);
    Answers out;
    std::string wire;
    std::vector<ReplyKind> kinds;
    const auto add = [&](const Ask& a) {
        const Exchange::Line line = m_exchange.send(a, Clock::now());
        wire += line.text;
        out.ids.push_back(line.id);
        kinds.push_back(answerKind(a.request, a.channel));
        traceLine('>', requestLine(a.request, "***", a.channel, a.on));
    };
    for (const Ask& a : asks) add(a);
    send(wire, deadline);
    // A switch or clear to confirm is settled by the Exchange: confirmed by
    // a read-back it asked for, or reported unconfirmed.
    const std::uint64_t action = confirm ? out.ids.front() : 0;
    bool settled = !confirm;

    std::vector<bool> answered(asks.size(), false);
    std::size_t open = asks.size();
    std::size_t skipped = 0;
    std::size_t early = 0; // of them, of a kind asked: they began before the request
    std::string firstSkipped;
    const auto firstUnanswered = [&] {
        for (std::size_t i = 0; i < kinds.size(); ++i)
            if (!answered[i]) return kinds[i];
        return ReplyKind::Other;
    };
    const auto unanswered = [&]() -> std::string {
        std::string names;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (answered[i]) continue;
            if (!names.empty()) names += " and ";
            names += about(kinds[i]);
        }
        return names;
    };
    // What the device said decides, not when a deadline cut it: a device
    // that answered with another kind is wrong, whatever piece of its next
    // reply is on its way.
    const auto noAnswer = [&]() -> Failure {
        if (skipped > 0)
            return Failure(NotAsAsked,
                "the device at " + m_peer + " answered with '" + firstSkipped + "'"
                    + (skipped > 1 ? " (and " + std::to_string(skipped - 1) + " more replies)" : std::string())
                    + " where a reply about " + unanswered() + " was asked");
        return Failure(NoAnswer, "the device at " + m_peer + ": " + m_exchange.unansweredText(firstUnanswered()));
    };
    std::vector<Event> events;
    while (open > 0 || !settled) {
        if (events.empty()) {
            const auto due = m_exchange.deadline();
            pollfd p{m_fd, POLLIN, 0};
            const Wait w = waitUntil(due ? std::min(*due, deadline) : deadline, &p, 1);
            if (w == Wait::Stopped) throw Stopped{};
            if (w == Wait::TimedOut && Clock::now() >= deadline && (!due || *due > deadline)) throw noAnswer();
            events = w == Wait::Ready ? receive() : m_exchange.expire(Clock::now());
            traceReplies(events);
        }
        const std::vector<Event> now = std::move(events);
        events.clear();
        for (const Event& e : now) {
            const auto mine = e.request ? std::find(out.ids.begin(), out.ids.end(), e.request->id) : out.ids.end();
            const std::size_t i = std::size_t(mine - out.ids.begin());
            switch (e.type) {
            case Event::Type::Answer:
                if (mine == out.ids.end()) break;
                merge(out.values, e.values);
                if (std::find(e.confirms.begin(), e.confirms.end(), action) != e.confirms.end()) {
                    out.confirmed = true;
                    settled = true;
                }
                answered[i] = true;
                --open;
                break;
            case Event::Type::Unreadable:
                if (mine != out.ids.end()) throw Failure(NotAsAsked, "the device sent an " + e.report);
                [[fallthrough]];
            case Event::Type::Unasked:
                if (skipped++ == 0) firstSkipped = escaped(e.reply.bytes, m_password);
                if (std::find(kinds.begin(), kinds.end(), e.reply.kind) != kinds.end()) ++early;
                break;
            case Event::Type::Ambiguous:
                if (mine != out.ids.end())
                    throw Failure(NotAsAsked,
                        "the device at " + m_peer + " " + e.report + ": its answer cannot be told from them");
                break;
            case Event::Type::Unanswered:
                if (mine != out.ids.end()) throw noAnswer();
                break;
            case Event::Type::ReadAgain: {
                if (e.request->id != action || settled || m_ended) break;
                // What came meanwhile came before the read, and is taken first.
                events = feedWhatIsThere();
                traceReplies(events);
                wire.clear();
                add(e.readBack);
                answered.push_back(false);
                ++open;
                send(wire, deadline);
                break;
            }
            case Event::Type::Unconfirmed:
                if (e.request->id != action) break;
                out.unconfirmed = e;
                settled = true;
                break;
            }
        }
    }
    if (skipped > early)
        traceLine('*', "skipped " + counted(skipped - early, "reply of another kind", "replies of other kinds"));
    if (early > 0)
        traceLine('*',
            "skipped "
                + counted(early, "reply that began before the request", "replies that began before the request"));
    return out;
}

} // namespace Ctl
