#include "DeviceSession.h"

#include "Log.h"
#include "zarvo/SocketOptions.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <sys/socket.h>

namespace ZarvoBridge {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Commands waiting for a device that is busy with a round: a few, not a
// backlog. Each command is two requests (its own and its read-back).
constexpr std::size_t maxCommandSteps = 16;
// The longest a look-up and connect may take before they count as failed
// (the socket's own SYN retries give up at about 15 s).
constexpr auto connectLimit = 15s;
// What is read of stale bytes before a request: more is a flood.
constexpr std::size_t drainBudget = 16 * 1024;

// One loop thread: every session reads into this buffer and is done with
// it before the next one does.
std::array<char, 4096> drainBuffer;

const char* onOff(bool on)
{
    return on ? "ON" : "OFF";
}

bool isRead(Request r)
{
    return r == Request::ReadOutputs || r == Request::ReadInputs || r == Request::ReadBothCounters
        || r == Request::ReadCounter;
}

} // namespace

DeviceSession::DeviceSession(
    asio::io_context& io, DeviceConfig config, Mqtt& mqtt, const std::string& base, Stats& stats)
    : m_io(io)
    , m_config(std::move(config))
    , m_mqtt(mqtt)
    , m_stats(stats)
    , m_prefix(base + "/" + m_config.id + "/")
    , m_subject("device " + m_config.id + " (" + BridgeLog::printable(m_config.host) + ":"
          + std::to_string(m_config.port) + ")")
    , m_resolver(io)
    , m_socket(io)
    , m_tick(io)
    , m_timeout(io)
    , m_deadline(io)
    , m_exchange(m_config.password)
{
}

DeviceSession::~DeviceSession()
{
    stop();
}

void DeviceSession::start()
{
    m_running = true;
    // Until it has answered a whole round, a device is offline.
    m_mqtt.retain(topic("availability"), "offline", Rank::Availability);
    connect();
}

void DeviceSession::stop()
{
    m_running = false;
    m_resolver.cancel();
    dropConnection();
    m_commands.clear();
    m_commandsTaken.clear();
    m_online = false;
    m_slow = false;
}

// Ends the connection and everything that waits on it; what an old
// connection's handlers find afterwards belongs to a generation gone.
void DeviceSession::dropConnection()
{
    newGeneration();
    m_tick.cancel();
    m_timeout.cancel();
    m_deadline.cancel();
    m_armedFor = Clock::time_point::max();
    closeAttempts();
    closeSocket();
    m_exchange.reset();
    m_round.clear();
    m_roundDue = false;
}

void DeviceSession::logOffline(const std::string& why)
{
    if (why == m_lastOffline) return;
    m_lastOffline = why;
    BridgeLog::limited(m_subject, "offline", "offline: " + why);
}

void DeviceSession::logUnreadable(const std::string& text)
{
    ++m_stats.unreadable;
    BridgeLog::limited(m_subject, "unreadable", text);
}

void DeviceSession::setOnline(bool on)
{
    if (m_online == on) return;
    m_online = on;
    m_mqtt.retain(topic("availability"), on ? "online" : "offline", Rank::Availability);
    if (on) {
        BridgeLog::limited(m_subject, "online", "online");
        m_lastOffline.clear();
    }
}

void DeviceSession::closeSocket()
{
    std::error_code ignored;
    m_socket.close(ignored);
    m_connected = false;
    m_readArmed = false;
    m_dry = false;
    m_out.clear();
}

void DeviceSession::connect()
{
    if (!m_running) return;
    newGeneration();
    const Generation gen = m_life;
    m_timeout.expires_after(connectLimit);
    m_timeout.async_wait([this, gen](const std::error_code& ec) {
        if (ec || gen.expired() || m_connected) return;
        lost("no connection: no answer to the attempt within 15 s");
    });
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
    m_resolver.async_resolve(m_config.host, std::to_string(m_config.port),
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

// Every address of the name, as the one dialing rule (Dial) says: IPv6 and
// IPv4 in turn, the next 250 ms after the last or at once when one fails;
// the first to connect is the connection, and the others are closed.
void DeviceSession::dial(std::vector<asio::ip::tcp::endpoint> endpoints)
{
    std::vector<int> families;
    for (const auto& e : endpoints) families.push_back(e.address().is_v6() ? AF_INET6 : AF_INET);
    m_dialing = std::make_shared<Dialing>(m_io, families, Clock::now());
    m_dialing->endpoints = std::move(endpoints);
    m_dialing->attempts.resize(m_dialing->endpoints.size());
    pumpDial(m_dialing);
}

void DeviceSession::pumpDial(const std::shared_ptr<Dialing>& d)
{
    if (d != m_dialing) return;
    const auto now = Clock::now();
    const Generation gen = m_life;
    for (const std::size_t i : d->dial.due(now)) {
        auto socket = std::make_unique<asio::ip::tcp::socket>(m_io);
        std::error_code ec;
        socket->open(d->endpoints[i].protocol(), ec);
        if (ec) {
            if (d->firstError.empty()) d->firstError = "socket: " + ec.message();
            d->dial.failed(i, now);
            continue;
        }
        // Keepalive, the user timeout and TCP_NODELAY: a silent device fails
        // the connection within seconds, as in the window.
        SocketOptions::applyTo(socket->native_handle());
        socket->non_blocking(true, ec);
        socket->async_connect(d->endpoints[i], [this, gen, d, i, began = now](const std::error_code& ec) {
            if (gen.expired() || d != m_dialing || !d->attempts[i]) return;
            if (ec) {
                if (d->firstError.empty()) d->firstError = ec.message();
                d->attempts[i].reset();
                d->dial.failed(i, Clock::now());
                pumpDial(d);
                return;
            }
            m_socket = std::move(*d->attempts[i]);
            closeAttempts();
            onConnected(Clock::now() - began);
        });
        d->attempts[i] = std::move(socket);
    }
    if (d->dial.over(now)) {
        closeAttempts();
        lost("no connection: " + (d->firstError.empty() ? std::string("no answer within 15 s") : d->firstError));
        return;
    }
    if (const auto next = d->dial.deadline()) {
        d->stagger.expires_at(*next);
        d->stagger.async_wait([this, gen, d](const std::error_code& ec) {
            if (!ec && !gen.expired()) pumpDial(d);
        });
    }
}

void DeviceSession::closeAttempts()
{
    if (!m_dialing) return;
    m_dialing->stagger.cancel();
    for (auto& attempt : m_dialing->attempts) {
        std::error_code ignored;
        if (attempt && attempt->is_open()) attempt->close(ignored);
    }
    m_dialing.reset();
}

// What a device sends on accept answers nothing: the first round waits the
// greeting's quiet (at most 100 ms), feeding what comes meanwhile.
void DeviceSession::onConnected(Clock::duration connectTook)
{
    m_timeout.cancel();
    m_connected = true;
    m_exchange.reset();
    m_floodWindow = Clock::now();
    m_unaskedBytes = 0;
    armRead();
    m_nextTick = Clock::now() + greetingQuiet(connectTook) - std::chrono::milliseconds(m_config.intervalMs);
    armTick();
}

void DeviceSession::lost(const std::string& why)
{
    if (!m_running) return;
    dropConnection();
    ++m_stats.reconnects;
    const std::size_t dropped = m_commands.size() / 2;
    m_commands.clear();
    m_commandsTaken.clear();
    if (dropped > 0)
        BridgeLog::limited(m_subject, "commands lost",
            std::to_string(dropped) + " command(s) not carried out: the device went offline");
    setOnline(false);
    m_slow = false;
    logOffline(why);
    scheduleReconnect();
}

void DeviceSession::scheduleReconnect()
{
    const Generation gen = m_life;
    m_timeout.expires_after(m_backoff.next());
    m_timeout.async_wait([this, gen](const std::error_code& ec) {
        if (!ec && !gen.expired()) connect();
    });
}

void DeviceSession::armTick()
{
    // A fixed rate: a round that runs late does not shift the next ones.
    const auto interval = std::chrono::milliseconds(m_config.intervalMs);
    m_nextTick += interval;
    const auto now = Clock::now();
    if (m_nextTick < now) m_nextTick = now + interval;
    const Generation gen = m_life;
    m_tick.expires_at(m_nextTick);
    m_tick.async_wait([this, gen](const std::error_code& ec) {
        if (ec || gen.expired()) return;
        // The last round has not ended (or not begun): this one is late,
        // and goes when that one ends. Late ticks are counted, not queued.
        // So is a tick the loop itself ran late (it is behind).
        const auto interval = std::chrono::milliseconds(m_config.intervalMs);
        if (!m_round.empty() || m_roundDue || Clock::now() - m_nextTick > std::max<Clock::duration>(interval / 4, 20ms))
            ++m_stats.lateRounds;
        m_roundDue = true;
        sendNext();
        armTick();
    });
}

std::optional<std::string> DeviceSession::command(Command command, int channel)
{
    if (!m_online) return std::string("the device is offline");
    if (m_commands.size() + 2 > maxCommandSteps) return std::string("too many commands are waiting");
    switch (command) {
    case Command::SwitchOn:
    case Command::SwitchOff:
        m_commands.push_back({Request::SwitchOutput, channel, command == Command::SwitchOn});
        m_commands.push_back({Request::ReadOutputs});
        break;
    case Command::ClearCounter:
        m_commands.push_back({Request::ClearCounter, channel});
        m_commands.push_back({Request::ReadBothCounters});
        break;
    case Command::ClearBothCounters:
        m_commands.push_back({Request::ClearBothCounters});
        m_commands.push_back({Request::ReadBothCounters});
        break;
    }
    // Commands are carried out and confirmed (or not) in the order they came.
    m_commandsTaken.push_back(Clock::now());
    sendNext();
    return std::nullopt;
}

// What goes next once nothing is open: a command's request (its read-back
// goes once the device has answered it), else the round that is due.
void DeviceSession::sendNext()
{
    if (!m_connected || m_exchange.open() > 0) return;
    if (!m_commands.empty()) {
        const Ask ask = m_commands.front();
        m_commands.pop_front();
        send({ask});
        return;
    }
    if (!m_roundDue) return;
    m_roundDue = false;
    m_roundStart = Clock::now();
    send({{Request::ReadOutputs}, {Request::ReadInputs}, {Request::ReadBothCounters}});
}

void DeviceSession::send(const std::vector<Ask>& asks)
{
    // What the socket holds came before these requests, and the exchange
    // must see it as such. Right after a read that found the socket empty
    // there is nothing, and the read is saved.
    if (!m_dry && !drainStale()) return;
    const auto now = Clock::now();
    const bool round = asks.size() > 1;
    for (const Ask& ask : asks) {
        m_out += m_exchange.send(ask, now);
        if (round) m_round.insert(m_exchange.lastSent());
    }
    armDeadline();
    flushOut();
}

void DeviceSession::flushOut()
{
    while (!m_out.empty()) {
        std::error_code ec;
        const std::size_t sent = m_socket.write_some(asio::buffer(m_out), ec);
        if (!ec) {
            m_out.erase(0, sent);
            continue;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // The device takes nothing just now: the rest goes when it has
            // room; the reply timeout bounds the wait.
            const Generation gen = m_life;
            m_socket.async_wait(asio::ip::tcp::socket::wait_write, [this, gen](const std::error_code& ec) {
                if (!ec && !gen.expired()) flushOut();
            });
            return;
        }
        lost("connection lost: " + ec.message());
        return;
    }
}

// Reads what waits on the socket and drops it; false when that found the
// connection gone or the device flooding (and lost() has run).
bool DeviceSession::drainStale()
{
    std::size_t drained = 0;
    for (;;) {
        std::error_code ec;
        const std::size_t got = m_socket.read_some(asio::buffer(drainBuffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::eof) {
            lost("connection closed by the device");
            return false;
        }
        if (ec) {
            lost("connection lost: " + ec.message());
            return false;
        }
        drained += got;
        const Generation gen = m_life;
        handle(m_exchange.feed(std::string_view(drainBuffer.data(), got), Clock::now()));
        if (gen.expired()) return false;
        if (drained >= drainBudget) break;
    }
    return true;
}

void DeviceSession::armRead()
{
    if (m_readArmed || !m_connected) return;
    m_readArmed = true;
    const Generation gen = m_life;
    // A read (not a readiness wait): Asio then tries it only when epoll has
    // said there is something. Each read takes at most one buffer, and the
    // next waits its turn behind every other handler ready in this turn of
    // the loop: that is each device's read budget.
    m_socket.async_read_some(asio::buffer(m_readBuffer), [this, gen](const std::error_code& ec, std::size_t got) {
        if (gen.expired()) return;
        m_readArmed = false;
        if (ec == asio::error::eof) {
            lost("connection closed by the device");
            return;
        }
        if (ec) {
            if (ec != asio::error::operation_aborted) lost("connection lost: " + ec.message());
            return;
        }
        // A read that filled less than the buffer has emptied the socket:
        // the next request needs no read of its own before it.
        m_dry = got < m_readBuffer.size();
        handle(m_exchange.feed(std::string_view(m_readBuffer.data(), got), Clock::now()));
        if (gen.expired()) return;
        m_dry = false;
        armDeadline();
        armRead();
    });
}

// One timer for everything the exchange waits for: a request's deadline, a
// read-back to come, a piece to be taken after its quiet. Set again only
// when that time moves.
void DeviceSession::armDeadline()
{
    const auto next = m_exchange.deadline().value_or(Clock::time_point::max());
    if (next == m_armedFor) return;
    m_armedFor = next;
    if (next == Clock::time_point::max()) {
        m_deadline.cancel();
        return;
    }
    const Generation gen = m_life;
    m_deadline.expires_at(next);
    m_deadline.async_wait([this, gen](const std::error_code& ec) {
        if (ec || gen.expired()) return;
        m_armedFor = Clock::time_point::max();
        handle(m_exchange.expire(Clock::now()));
        if (!gen.expired()) armDeadline();
    });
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
    const Generation gen = m_life;
    bool answered = false;
    for (const Event& e : events) {
        switch (e.type) {
        case Event::Type::Answer:
        case Event::Type::Unreadable:
            if (e.type == Event::Type::Unreadable) logUnreadable(e.report);
            if (!e.request) {
                unasked(e.reply.bytes.size());
                break;
            }
            answered = true;
            // Only reads are published: a switch's own answer may show the
            // state of before; its read-back tells.
            if (e.type == Event::Type::Answer && isRead(e.request->ask.request)) publish(e.values);
            m_stats.commandsDone += e.confirms.size();
            for (std::size_t k = 0; k < e.confirms.size() && !m_commandsTaken.empty(); ++k) {
                m_stats.commandLatency.observe(Clock::now() - m_commandsTaken.front());
                m_commandsTaken.pop_front();
            }
            if (m_round.erase(e.request->id) && m_round.empty()) roundAnswered();
            break;
        case Event::Type::Unasked:
            // Never published, whatever it says.
            unasked(e.reply.bytes.size());
            break;
        case Event::Type::Unanswered: lost(unansweredReason()); return;
        case Event::Type::Unconfirmed:
            if (!m_commandsTaken.empty()) m_commandsTaken.pop_front();
            BridgeLog::limited(m_subject, "unconfirmed",
                "the read-back did not confirm "
                    + std::string(e.request->ask.request == Request::SwitchOutput
                            ? "a switch of output " + std::to_string(e.request->ask.channel)
                            : "a clear"));
            break;
        }
        if (gen.expired()) return;
    }
    if (answered) sendNext();
}

// A device that answered but never ended its reply (no NUL, LF or CR after
// it) is told from one that said nothing: the last bytes of such a reply may
// be a cut, so its values are not taken, and the operator needs to know why.
std::string DeviceSession::unansweredReason() const
{
    const std::string within = " within " + std::to_string(replyTimeout.count() / 1000) + " s";
    if (m_exchange.waiting())
        return "the reply '" + BridgeLog::printable(m_exchange.piece(), m_config.password) + "' did not end" + within
            + " (a reply ends with NUL, LF or CR)";
    return "no answer" + within + " (a wrong password looks the same)";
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
            m_subject + " slower than its interval: a round took " + std::to_string(took.count() / 1000)
                + " ms, interval_ms is " + std::to_string(m_config.intervalMs)
                + "; it is polled as fast as it answers");
    m_slow = slow;
    m_backoff.reset();
    setOnline(true);
}

void DeviceSession::publish(const Values& v)
{
    if (v.output0) publish(Value::Output0, onOff(*v.output0));
    if (v.output1) publish(Value::Output1, onOff(*v.output1));
    if (v.input0) publish(Value::Input0, onOff(*v.input0));
    if (v.input1) publish(Value::Input1, onOff(*v.input1));
    if (v.counter0) publish(Value::Counter0, std::to_string(*v.counter0));
    if (v.counter1) publish(Value::Counter1, std::to_string(*v.counter1));
}

// Most rounds change nothing: the values are compared here, with the
// topic names made once, before the broker store is asked.
void DeviceSession::publish(Value which, std::string_view value)
{
    static constexpr std::string_view names[]
        = {"output/0", "output/1", "input/0", "input/1", "counter/0", "counter/1"};
    const auto i = static_cast<std::size_t>(which);
    if (m_published[i] && *m_published[i] == value) return;
    m_published[i] = std::string(value);
    if (m_topics[i].empty()) m_topics[i] = topic(names[i]);
    m_mqtt.retain(m_topics[i], m_published[i].value(), Rank::State);
}

} // namespace ZarvoBridge
