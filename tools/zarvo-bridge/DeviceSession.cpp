#include "DeviceSession.h"

#include "DeviceHash.h"
#include "Log.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZarvoBridge {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "no answer within 15 s": the connect limit, as a reason says it.
std::string noAnswerWithinLimit()
{
    return "no answer within " + limitText(DeviceSession::connectLimit);
}
// What is read of waiting bytes before a request: more is a flood.
constexpr std::size_t feedBudget = 16 * 1024;

// What the values of a kind of reply are, as a log line names them.
const char* about(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::Outputs: return "outputs";
    case ReplyKind::Inputs: return "inputs";
    case ReplyKind::Counter0:
    case ReplyKind::Counter1:
    case ReplyKind::Counters: return "counters";
    case ReplyKind::Other: break;
    }
    return "values";
}

// The steady clock in µs, cut to 32 bits: a command's time taken in 4 bytes.
std::uint32_t microsNow()
{
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<microseconds>(Clock::now().time_since_epoch()).count());
}

bool isRead(Request r)
{
    return r == Request::ReadOutputs || r == Request::ReadInputs || r == Request::ReadBothCounters
        || r == Request::ReadCounter;
}

} // namespace

DeviceSession::DeviceSession(asio::io_context& io, DeviceLoop& loop, DeviceConfig config, Store& store, Stats& stats)
    : m_io(io)
    , m_loop(loop)
    , m_loopId(loop.add(*this))
    , m_config(std::move(config))
    , m_hash(deviceHash(m_config.id))
    , m_store(store)
    , m_stored(store.device(m_config.id))
    , m_stats(stats)
    , m_exchange(m_config.password)
{
}

DeviceSession::~DeviceSession()
{
    stop();
    m_loop.remove(m_loopId);
}

void DeviceSession::start()
{
    m_running = true;
    // Until it has answered a whole round, a device is offline.
    m_store.availability(m_stored, false);
    connect();
}

void DeviceSession::stop()
{
    m_running = false;
    if (m_resolver) m_resolver->cancel();
    dropConnection();
    m_commandCount = 0;
    m_readBack.reset();
    m_takenCount = 0;
    m_online = false;
    m_slow = false;
}

// Ends the connection and everything that waits on it; what an old
// connection's handlers find afterwards belongs to a generation gone.
void DeviceSession::dropConnection()
{
    newGeneration();
    m_nextTick = m_pendingAt = m_deadlineAt = Clock::time_point::max();
    rearm();
    closeAttempts();
    closeSocket();
    m_exchange.reset();
    m_readBack.reset();
    m_roundOpen = 0;
    m_roundDue = false;
}

void DeviceSession::logOffline(const std::string& why)
{
    if (why == m_lastOffline) return;
    m_lastOffline = why;
    BridgeLog::limited(subject(), "offline", "offline: " + why);
}

void DeviceSession::logUnreadable(const std::string& text)
{
    ++m_stats.unreadable;
    BridgeLog::limited(subject(), "unreadable", text);
}

void DeviceSession::setOnline(bool on)
{
    if (m_online == on) return;
    m_online = on;
    m_store.availability(m_stored, on);
    if (on) {
        BridgeLog::limited(subject(), "online", "online");
        m_lastOffline.clear();
    }
}

void DeviceSession::closeSocket()
{
    if (m_fd >= 0) {
        m_loop.unwatch(m_fd);
        ::close(m_fd);
        m_fd = -1;
    }
    m_connected = false;
    m_dry = false;
    m_out.clear();
}

namespace {

std::string systemError(int error)
{
    return std::error_code(error, std::system_category()).message();
}

} // namespace

void DeviceSession::connect()
{
    if (!m_running) return;
    newGeneration();
    const Generation gen = m_life;
    m_pending = Pending::ConnectLimit;
    m_pendingAt = Clock::now() + connectLimit;
    rearm();
    // An address needs no lookup (and so no lookup thread, which Asio starts
    // for the first name it resolves).
    std::error_code numeric;
    const asio::ip::address address = asio::ip::make_address(m_config.host, numeric);
    if (!numeric) {
        const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(m_config.port));
        asio::post(m_io, [this, gen, endpoint] {
            if (!gen.expired()) dial({endpoint});
        });
        return;
    }
    // Only a name needs a resolver (and Asio's look-up thread).
    if (!m_resolver) m_resolver = std::make_unique<asio::ip::tcp::resolver>(m_io);
    m_resolver->async_resolve(m_config.host, std::to_string(m_config.port),
        [this, gen](const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
            if (gen.expired()) return;
            if (ec || results.empty()) {
                lost("cannot find the device '" + BridgeLog::printable(m_config.host) + "': " + ec.message());
                return;
            }
            std::vector<asio::ip::tcp::endpoint> endpoints;
            for (const auto& r : results) endpoints.push_back(r.endpoint());
            dial(std::move(endpoints));
        });
}

// Every address of the name, as the shared Dialer dials them: IPv6 and
// IPv4 in turn, the next 250 ms after the last or at once when one fails;
// the first to connect is the connection, and the others are closed. The
// attempts are on the device loop's epoll, watched for writability, within
// what is left of the connect limit.
void DeviceSession::dial(std::vector<asio::ip::tcp::endpoint> endpoints)
{
    std::vector<Dialer::Address> addresses(endpoints.size());
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const std::size_t size = std::min<std::size_t>(endpoints[i].size(), sizeof addresses[i].address);
        std::memcpy(&addresses[i].address, endpoints[i].data(), size);
        addresses[i].length = static_cast<socklen_t>(size);
    }
    const auto now = Clock::now();
    const auto end = std::exchange(m_pendingAt, Clock::time_point::max());
    m_dialer = std::make_unique<Dialer>(std::move(addresses), now, end, connectLimit);
    pumpDial(now);
}

// Starts what is due; the new attempts join the epoll (one added before is
// refused as there already, which is fine).
void DeviceSession::pumpDial(Clock::time_point now)
{
    m_dialer->step(now);
    if (m_dialer->over()) {
        finishDial();
        return;
    }
    for (const int fd : m_dialer->attempts())
        if (!m_loop.watchConnect(m_loopId, fd)) {
            lost("no connection: cannot watch the socket");
            return;
        }
    m_dialAt = m_dialer->deadline().value_or(Clock::time_point::max());
    rearm();
}

// Epoll said one of the attempts is writable (connected or failed), but
// not which: a poll of the few of them, at once, tells.
void DeviceSession::checkAttempts()
{
    std::vector<pollfd> polled;
    for (const int fd : m_dialer->attempts()) polled.push_back({fd, POLLOUT, 0});
    if (::poll(polled.data(), polled.size(), 0) <= 0) return;
    const auto now = Clock::now();
    for (const pollfd& p : polled)
        if (p.revents != 0 && !m_dialer->over()) m_dialer->writable(p.fd, now);
    pumpDial(now);
}

void DeviceSession::finishDial()
{
    const int fd = m_dialer->take();
    const Clock::duration took = m_dialer->took();
    const std::string why = m_dialer->failure();
    m_dialer.reset();
    m_dialAt = Clock::time_point::max();
    if (fd < 0) {
        lost("no connection: " + why);
        return;
    }
    // From here the socket is watched for reading, as a connection.
    m_fd = fd;
    m_loop.unwatch(m_fd);
    if (!m_loop.watch(m_loopId, m_fd)) {
        lost("connection lost: cannot watch the socket");
        return;
    }
    onConnected(took);
}

void DeviceSession::closeAttempts()
{
    // Closing them takes them off the epoll too.
    m_dialer.reset();
    m_dialAt = Clock::time_point::max();
}

// What a device sends on accept answers nothing: the first round waits the
// greeting's quiet (at most 100 ms), feeding what comes meanwhile.
void DeviceSession::onConnected(Clock::duration connectTook)
{
    m_pendingAt = Clock::time_point::max();
    m_connected = true;
    m_exchange.reset();
    m_floodWindow = Clock::now();
    m_unaskedBytes = 0;
    // What the device sent on accept is read before the first round (the
    // loop reads every ready socket before a slice of rounds).
    m_dry = true;
    // The first round goes once the greeting's quiet is over, wherever that
    // falls; the later ones keep to the device's places.
    m_nextTick = Clock::now() + greetingQuiet(connectTook);
    m_firstRound = true;
    rearm();
}

void DeviceSession::lost(const std::string& why)
{
    if (!m_running) return;
    dropConnection();
    ++m_stats.reconnects;
    const std::size_t dropped = m_commandCount + (m_readBack ? 1u : 0u);
    m_commandCount = 0;
    m_readBack.reset();
    m_takenCount = 0;
    if (dropped > 0)
        BridgeLog::limited(subject(), "commands lost",
            std::to_string(dropped) + " command(s) not carried out: the device went offline");
    setOnline(false);
    m_slow = false;
    logOffline(why);
    scheduleReconnect();
}

void DeviceSession::scheduleReconnect()
{
    m_pending = Pending::Reconnect;
    m_pendingAt = Clock::now() + m_backoff.next();
    rearm();
}

void DeviceSession::rearm()
{
    m_loop.wakeAt(m_loopId, std::min({m_nextTick, m_deadlineAt, m_pendingAt, m_dialAt}));
}

// Whatever of its times has come; each step may end the connection (and
// so reset the times after it).
void DeviceSession::onTimer(Clock::time_point now)
{
    if (m_pendingAt <= now) {
        m_pendingAt = Clock::time_point::max();
        if (m_pending == Pending::Reconnect)
            connect();
        else if (!m_connected)
            lost("no connection: " + noAnswerWithinLimit());
    }
    if (m_dialer && m_dialAt <= now) {
        m_dialAt = Clock::time_point::max();
        pumpDial(now);
    }
    if (m_deadlineAt <= now) {
        m_deadlineAt = Clock::time_point::max();
        const std::uint32_t gen = m_connection;
        handle(m_exchange.expire(now));
        if (gen == m_connection) armDeadline();
    }
    if (m_nextTick <= now) tick(now);
    rearm();
}

void DeviceSession::tick(Clock::time_point now)
{
    // The last round has not ended (or not begun): this one is late, and
    // goes when that one ends. Late ticks are counted, not queued. So is a
    // tick the loop itself ran late (it is behind).
    const auto interval = std::chrono::milliseconds(m_config.intervalMs);
    if (m_roundOpen != 0 || m_roundDue || now - m_nextTick > std::max<Clock::duration>(interval / 4, 20ms))
        ++m_stats.lateRounds;
    m_roundDue = true;
    // A fixed rate: a round that runs late does not shift the next ones.
    // The first round, which took no place, has half an interval to be
    // answered before the device's place comes.
    m_nextTick = DeviceLoop::nextPlace(m_hash, interval, m_firstRound ? now + interval / 2 : now);
    m_firstRound = false;
    sendNext();
}

std::optional<std::string> DeviceSession::command(Command command, int channel)
{
    // What the devices sent meanwhile comes before the command.
    m_loop.readReady();
    if (!m_online) return std::string("the device is offline");
    if (m_commandCount + 1u > m_commands.size()) return std::string("too many commands are waiting");
    const auto push = [this](Ask ask) { m_commands[(m_commandHead + m_commandCount++) % m_commands.size()] = ask; };
    switch (command) {
    case Command::SwitchOn:
    case Command::SwitchOff: push({Request::SwitchOutput, channel, command == Command::SwitchOn}); break;
    case Command::ClearCounter: push({Request::ClearCounter, channel}); break;
    case Command::ClearBothCounters: push({Request::ClearBothCounters}); break;
    }
    // Commands are carried out and confirmed (or not) in the order they came.
    if (m_takenCount < m_taken.size()) {
        m_taken[(m_takenHead + m_takenCount) % m_taken.size()] = microsNow();
        ++m_takenCount;
    }
    sendNext();
    return std::nullopt;
}

// What goes next once nothing is open: the read-back the exchange asked
// for, a command's request, else the round that is due.
void DeviceSession::sendNext()
{
    if (!m_connected || m_exchange.open() > 0) return;
    if (m_readBack) {
        const Ask ask = *m_readBack;
        m_readBack.reset();
        send({&ask, 1}, false);
        return;
    }
    if (m_commandCount > 0) {
        const Ask ask = m_commands[m_commandHead];
        m_commandHead = static_cast<std::uint8_t>((m_commandHead + 1) % m_commands.size());
        --m_commandCount;
        send({&ask, 1}, false);
        return;
    }
    if (!m_roundDue) return;
    m_roundDue = false;
    m_roundStart = Clock::now();
    static constexpr Ask round[] = {{Request::ReadOutputs}, {Request::ReadInputs}, {Request::ReadBothCounters}};
    send(round, true);
}

void DeviceSession::send(std::span<const Ask> asks, bool round)
{
    // What the socket holds came before these requests, and the exchange
    // must see it as such. The loop reads every socket epoll calls ready, so
    // after a read that did not fill the buffer there is nothing more, and
    // no read is needed; after a full one the rest is read here.
    if (!m_dry && !feedWaiting()) return;
    const auto now = Clock::now();
    // Made in the loop's one buffer; only what the socket does not take at
    // once is kept here.
    std::string& lines = m_loop.sendBuffer();
    lines.clear();
    for (std::size_t i = 0; i < asks.size(); ++i) {
        const std::uint64_t id = m_exchange.send(asks[i], now, lines);
        if (round) m_roundIds[i] = id;
    }
    if (round) m_roundOpen = static_cast<std::uint8_t>((1u << asks.size()) - 1);
    armDeadline();
    write(lines);
}

void DeviceSession::write(std::string_view bytes)
{
    if (!m_out.empty()) {
        m_out.append(bytes); // behind what waits for room
        return;
    }
    while (!bytes.empty()) {
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            m_out.assign(bytes);
            flushOut(); // asks epoll for room
            return;
        }
        lost("connection lost: " + systemError(errno));
        return;
    }
}

void DeviceSession::flushOut()
{
    while (!m_out.empty()) {
        const ssize_t sent = ::send(m_fd, m_out.data(), m_out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            m_out.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The device takes nothing just now: the rest goes when it has
            // room; the reply timeout bounds the wait.
            if (!m_writeWanted) m_loop.wantWrite(m_loopId, m_fd, true);
            m_writeWanted = true;
            return;
        }
        lost("connection lost: " + systemError(errno));
        return;
    }
    if (m_writeWanted) m_loop.wantWrite(m_loopId, m_fd, false);
    m_writeWanted = false;
}

void DeviceSession::onWritable()
{
    if (m_dialer)
        checkAttempts();
    else if (m_connected)
        flushOut();
}

// One read of one buffer each time epoll says the socket is ready (level
// triggered: more waits for the next turn, behind every other device ready
// in this one): that is each device's read budget.
void DeviceSession::onReadable()
{
    // A failed attempt is reported as an error, perhaps without writability.
    if (m_dialer) checkAttempts();
    if (!m_connected) return;
    auto& buffer = m_loop.readBuffer();
    const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) {
        closedByDevice();
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) lost("connection lost: " + systemError(errno));
        return;
    }
    // A read that filled less than the buffer has emptied the socket: the
    // next request needs no read of its own before it.
    m_dry = static_cast<std::size_t>(got) < buffer.size();
    const std::uint32_t gen = m_connection;
    // The loop's events buffer: no allocation a read. Whatever handle()
    // reads further (a drain before a send) feeds a vector of its own.
    auto& events = m_loop.events();
    m_exchange.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), Clock::now(), events);
    handle(events);
    if (gen == m_connection) armDeadline();
}

// The device has closed its end and said all it will: a piece that ends on
// its own terminator is its reply now, not after its quiet, as the window
// takes it, and what it answered is published. Nothing more goes to it: not
// the next request, nor a read-back it was to be asked for (the switch stays
// unconfirmed).
void DeviceSession::closedByDevice()
{
    m_connected = false;
    const std::uint32_t gen = m_connection;
    handle(m_exchange.end(Clock::now()));
    if (gen == m_connection) lost("connection closed by the device");
}

// Reads what waits on the socket and feeds it to the exchange, which then
// knows it came before the request about to go; false when that found the
// connection gone or the device flooding (and lost() has run).
bool DeviceSession::feedWaiting()
{
    auto& buffer = m_loop.readBuffer();
    std::size_t fed = 0;
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got == 0) {
            closedByDevice();
            return false;
        }
        if (got < 0) {
            lost("connection lost: " + systemError(errno));
            return false;
        }
        fed += static_cast<std::size_t>(got);
        const std::uint32_t gen = m_connection;
        handle(m_exchange.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), Clock::now()));
        if (gen != m_connection) return false;
        if (static_cast<std::size_t>(got) < buffer.size()) break; // emptied: no EAGAIN read to prove it
        if (fed >= feedBudget) break;
    }
    m_dry = true;
    return true;
}

// One time for everything the exchange waits for: a request's deadline, a
// read-back to come, a piece to be taken after its quiet. Set again only
// when that time moves.
void DeviceSession::armDeadline()
{
    const auto next = m_exchange.deadline().value_or(Clock::time_point::max());
    if (next == m_deadlineAt) return;
    m_deadlineAt = next;
    rearm();
}

// Bytes that answer nothing. They cost a read and no more, until there are
// so many that the device is dropped.
void DeviceSession::unasked(std::size_t bytes)
{
    const auto now = Clock::now();
    if (now - m_floodWindow >= 1s) {
        m_floodWindow = now;
        m_unaskedBytes = 0;
    }
    m_unaskedBytes += bytes;
    if (m_unaskedBytes > floodBytes)
        lost("flooding: more than " + std::to_string(floodBytes / 1024) + " KiB unasked within 1 s");
}

void DeviceSession::handle(const std::vector<Event>& events)
{
    const std::uint32_t gen = m_connection;
    bool answered = false;
    for (const Event& e : events) {
        switch (e.type) {
        case Event::Type::Answer:
        case Event::Type::Unreadable:
        case Event::Type::Ambiguous:
            if (e.type == Event::Type::Unreadable) logUnreadable(e.report);
            // Answered, but it may be one of the device's unasked replies:
            // not published, and said once in a while.
            if (e.type == Event::Type::Ambiguous)
                BridgeLog::limited(
                    subject(), "ambiguous", e.report + ": its " + about(e.request->answer) + " are not published");
            if (!e.request) {
                unasked(e.reply.bytes.size());
                break;
            }
            answered = true;
            // Only reads are published: a switch's own answer may show the
            // state of before; its read-back tells.
            if (e.type == Event::Type::Answer && isRead(e.request->ask.request)) publish(e.values);
            m_stats.commandsDone += e.confirms.size();
            for (std::size_t k = 0; k < e.confirms.size() && m_takenCount > 0; ++k) {
                // Unsigned: right across the counter's wrap, for any latency under 71 min.
                m_stats.commandLatency.observe(
                    std::chrono::microseconds(std::uint32_t(microsNow() - m_taken[m_takenHead])));
                m_takenHead = static_cast<std::uint8_t>((m_takenHead + 1) % m_taken.size());
                --m_takenCount;
            }
            if (roundAnswers(e.request->id)) roundAnswered();
            break;
        case Event::Type::Unasked:
            // Never published, whatever it says.
            unasked(e.reply.bytes.size());
            break;
        case Event::Type::Unanswered: lost(e.report); return;
        case Event::Type::ReadAgain:
            // Sent when nothing else is open, before the next command or round.
            m_readBack = e.readBack;
            answered = true;
            break;
        case Event::Type::Unconfirmed:
            if (m_takenCount > 0) {
                m_takenHead = static_cast<std::uint8_t>((m_takenHead + 1) % m_taken.size());
                --m_takenCount;
            }
            BridgeLog::limited(subject(), "unconfirmed",
                "the read-back did not confirm "
                    + std::string(e.request->ask.request == Request::SwitchOutput
                            ? "a switch of output " + std::to_string(e.request->ask.channel)
                            : "a clear")
                    + (e.doubt == Event::Doubt::ShowsOther ? ": it shows otherwise" : ": no read-back was answered"));
            break;
        }
        if (gen != m_connection) return;
    }
    if (answered) sendNext();
}

void DeviceSession::roundAnswered()
{
    ++m_stats.rounds;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_roundStart);
    m_stats.roundTimes.add(took);
    m_stats.roundDuration.observe(Clock::now() - m_roundStart);
    // Said when it starts, not per round, and one line in 10 s for all
    // devices: a loop that falls behind makes many rounds slow at once. The
    // "falling behind" warning counts such devices apart.
    const bool slow = took > std::chrono::milliseconds(m_config.intervalMs);
    if (slow && !m_slow)
        BridgeLog::limited("devices", "slow",
            subject() + " slower than its interval: a round took " + std::to_string(took.count() / 1000)
                + " ms, interval_ms is " + std::to_string(m_config.intervalMs)
                + "; it is polled as fast as it answers");
    m_slow = slow;
    m_backoff.reset();
    setOnline(true);
}

void DeviceSession::publish(const Values& v)
{
    if (v.output0) publish(Value::Output0, *v.output0);
    if (v.output1) publish(Value::Output1, *v.output1);
    if (v.input0) publish(Value::Input0, *v.input0);
    if (v.input1) publish(Value::Input1, *v.input1);
    if (v.counter0) publish(Value::Counter0, *v.counter0);
    if (v.counter1) publish(Value::Counter1, *v.counter1);
}

// Most rounds change nothing: the store compares the numbers it holds and
// makes a topic only when a value changes.
void DeviceSession::publish(Value which, std::uint64_t value)
{
    m_store.value(m_stored, static_cast<std::size_t>(which), value);
}

// One read of the round answered; true when it was the last.
bool DeviceSession::roundAnswers(std::uint64_t request)
{
    for (std::size_t i = 0; i < m_roundIds.size(); ++i) {
        const auto bit = static_cast<std::uint8_t>(1u << i);
        if ((m_roundOpen & bit) && m_roundIds[i] == request) {
            m_roundOpen = static_cast<std::uint8_t>(m_roundOpen & ~bit);
            return m_roundOpen == 0;
        }
    }
    return false;
}

std::string DeviceSession::subject() const
{
    return "device " + m_config.id + " (" + BridgeLog::printable(m_config.host) + ":" + std::to_string(m_config.port)
        + ")";
}

} // namespace ZarvoBridge
