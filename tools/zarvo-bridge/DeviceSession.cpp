#include "DeviceSession.h"

#include "Log.h"
#include "zarvo/SocketOptions.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace ZarvoBridge {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Commands waiting for a device that is busy with a round: a few, not a
// backlog. Each command is two steps (its request and its read-back).
constexpr std::size_t maxCommandSteps = 16;
// The longest a connect may take before it counts as failed (the socket's
// own SYN retries give up at about 15 s).
constexpr auto connectLimit = 15s;
// The next address is tried this long after the one before if that one
// has not answered yet (RFC 8305's "connection attempt delay").
constexpr auto attemptDelay = 250ms;
// What is read of stale bytes before a request: more is a flood.
constexpr std::size_t drainBudget = 16 * 1024;

// One loop thread: every session reads into this buffer and is done with
// it before the next one does.
std::array<char, 4096> drainBuffer;

const char* onOff(bool on)
{
    return on ? "ON" : "OFF";
}

// A counter: unsigned decimal digits, nothing else (no sign, no prefix, no
// blanks), that fit 64 bits; leading zeros are left out.
std::optional<std::string> decimal(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc()
        || end != text.data() + text.size())
        return std::nullopt;
    return std::to_string(value);
}

// RFC 8305's order: the families taken in turn, the first family's first.
std::vector<asio::ip::tcp::endpoint> interleaved(const asio::ip::tcp::resolver::results_type& results)
{
    std::vector<asio::ip::tcp::endpoint> v6, v4, out;
    for (const auto& r : results) (r.endpoint().address().is_v6() ? v6 : v4).push_back(r.endpoint());
    const bool sixFirst = !results.empty() && results.begin()->endpoint().address().is_v6();
    std::vector<asio::ip::tcp::endpoint>&first = sixFirst ? v6 : v4, &second = sixFirst ? v4 : v6;
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < second.size()) out.push_back(second[i]);
    }
    return out;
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
    , m_replyTimer(io)
    , m_piece(io)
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
    m_online = false;
}

// Ends the connection and everything that waits on it; what an old
// connection's handlers find afterwards belongs to a generation gone.
void DeviceSession::dropConnection()
{
    newGeneration();
    m_tick.cancel();
    m_timeout.cancel();
    m_replyTimer.cancel();
    m_replyTimerArmed = false;
    m_piece.cancel();
    closeAttempts();
    closeSocket();
    m_inFlight.clear();
    m_roundDue = m_roundRunning = false;
}

void DeviceSession::logOffline(const std::string& why)
{
    if (why == m_lastOffline) return;
    m_lastOffline = why;
    BridgeLog::limited(m_subject, "offline", "offline: " + why);
}

void DeviceSession::logUnreadable(const std::string& text)
{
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
    m_reader.clear();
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
            dial(interleaved(results));
        });
}

// Every address in turn: the next one at once when an attempt fails, or
// after 250 ms beside it when it has not answered yet; the first to connect
// is the connection, and the others are closed.
void DeviceSession::dial(std::vector<asio::ip::tcp::endpoint> endpoints)
{
    m_dialing = std::make_shared<Dialing>(m_io);
    m_dialing->endpoints = std::move(endpoints);
    attemptNext(m_dialing);
}

void DeviceSession::attemptNext(const std::shared_ptr<Dialing>& d)
{
    if (d != m_dialing) return;
    const std::size_t i = d->attempts.size();
    if (i == d->endpoints.size()) {
        if (d->pending == 0) lost("no connection: " + d->firstError);
        return;
    }
    d->attempts.push_back(std::make_unique<asio::ip::tcp::socket>(m_io));
    asio::ip::tcp::socket& s = *d->attempts.back();
    std::error_code ec;
    s.open(d->endpoints[i].protocol(), ec);
    if (ec) {
        if (d->firstError.empty()) d->firstError = "socket: " + ec.message();
        attemptNext(d);
        return;
    }
    // Keepalive, the user timeout and TCP_NODELAY: a silent device fails
    // the connection within seconds, as in the window.
    SocketOptions::applyTo(s.native_handle());
    s.non_blocking(true, ec);
    ++d->pending;
    const Generation gen = m_life;
    s.async_connect(d->endpoints[i], [this, gen, d, i](const std::error_code& ec) {
        if (gen.expired() || d != m_dialing) return;
        --d->pending;
        if (ec) {
            if (d->firstError.empty()) d->firstError = ec.message();
            d->stagger.cancel();
            attemptNext(d);
            return;
        }
        m_socket = std::move(*d->attempts[i]);
        closeAttempts();
        onConnected();
    });
    d->stagger.expires_after(attemptDelay);
    d->stagger.async_wait([this, gen, d](const std::error_code& ec) {
        if (!ec && !gen.expired()) attemptNext(d);
    });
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

void DeviceSession::onConnected()
{
    m_timeout.cancel();
    m_connected = true;
    m_reader.clear();
    m_floodWindow = Clock::now();
    m_unaskedBytes = 0;
    armRead();
    m_nextTick = Clock::now();
    m_roundDue = true;
    sendNext();
    armTick();
}

void DeviceSession::lost(const std::string& why)
{
    if (!m_running) return;
    dropConnection();
    const std::size_t dropped = m_commands.size() / 2;
    m_commands.clear();
    if (dropped > 0)
        BridgeLog::limited(m_subject, "commands lost",
            std::to_string(dropped) + " command(s) not carried out: the device went offline");
    setOnline(false);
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
        if (m_roundRunning || m_roundDue || Clock::now() - m_nextTick > std::max<Clock::duration>(interval / 4, 20ms))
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
        m_commands.push_back({Request::SwitchOutput, channel, command == Command::SwitchOn, false});
        m_commands.push_back({Request::ReadOutputs, 0, false, true, true});
        break;
    case Command::ClearCounter:
        m_commands.push_back({Request::ClearCounter, channel, false, false});
        m_commands.push_back({Request::ReadBothCounters, 0, false, true, true});
        break;
    case Command::ClearBothCounters:
        m_commands.push_back({Request::ClearBothCounters, 0, false, false});
        m_commands.push_back({Request::ReadBothCounters, 0, false, true, true});
        break;
    }
    sendNext();
    return std::nullopt;
}

// What goes next once nothing is in flight: a command's step, else the
// round that is due.
void DeviceSession::sendNext()
{
    if (!m_connected || !m_inFlight.empty()) return;
    if (!m_commands.empty()) {
        const Step step = m_commands.front();
        m_commands.pop_front();
        send({step});
        return;
    }
    if (!m_roundDue) return;
    m_roundDue = false;
    m_roundRunning = true;
    m_roundStart = Clock::now();
    send({{Request::ReadOutputs}, {Request::ReadInputs}, {Request::ReadBothCounters}});
}

void DeviceSession::send(const std::vector<Step>& steps)
{
    // An answer is a reply that arrived after its request: whatever came
    // before it is dropped. Right after a read that found the socket empty
    // there is nothing to drop, and the read is saved.
    if (!m_dry && !drainStale()) return;
    m_reader.clear();
    m_piece.cancel();
    ++m_serial;
    for (const Step& step : steps) {
        m_inFlight.push_back(step);
        m_out += requestLine(step.request, m_config.password, step.channel, step.on);
    }
    m_replyDeadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs);
    armReplyTimer();
    flushOut();
}

// The reply timeout without a timer operation per request: one timer, set
// for the deadline of the requests out when it is not already running;
// when it fires it looks at the requests out now, and sets itself again for
// their deadline (each deadline lies later than the one before).
void DeviceSession::armReplyTimer()
{
    if (m_replyTimerArmed) return;
    m_replyTimerArmed = true;
    const Generation gen = m_life;
    m_replyTimer.expires_at(m_replyDeadline);
    m_replyTimer.async_wait([this, gen](const std::error_code& ec) {
        if (ec || gen.expired()) return;
        m_replyTimerArmed = false;
        if (m_inFlight.empty()) return;
        if (Clock::now() >= m_replyDeadline) {
            lost("no answer within " + std::to_string(replyTimeoutMs / 1000) + " s (a wrong password looks the same)");
            return;
        }
        armReplyTimer();
    });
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
        if (drained >= drainBudget) break;
    }
    if (drained > 0) {
        const Generation gen = m_life;
        unasked(drained);
        if (gen.expired()) return false;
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
        onRead(got);
    });
}

void DeviceSession::onRead(std::size_t got)
{
    const Generation gen = m_life;
    const auto replies = m_reader.feed(std::string_view(m_readBuffer.data(), got), Clock::now());
    // A read that filled less than the buffer has emptied the socket: the
    // next request needs no read of its own to drop what came before it.
    m_dry = got < m_readBuffer.size();
    const unsigned serial = m_serial;
    for (const Reply& reply : replies) {
        if (serial != m_serial) {
            // New requests have gone out: the rest of this read came before them.
            unasked(reply.bytes.size());
        } else {
            handle(reply);
        }
        if (gen.expired()) return;
    }
    m_dry = false;
    armPiece();
    armRead();
}

void DeviceSession::armPiece()
{
    const auto deadline = m_reader.deadline();
    if (!deadline) {
        m_piece.cancel();
        return;
    }
    const Generation gen = m_life;
    m_piece.expires_at(*deadline);
    m_piece.async_wait([this, gen](const std::error_code& ec) {
        if (ec || gen.expired()) return;
        const unsigned serial = m_serial;
        for (const Reply& reply : m_reader.expire(Clock::now())) {
            if (serial != m_serial)
                unasked(reply.bytes.size());
            else
                handle(reply);
            if (gen.expired()) return;
        }
        armPiece();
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

void DeviceSession::handle(const Reply& reply)
{
    const auto it
        = std::find_if(m_inFlight.begin(), m_inFlight.end(), [&](const Step& s) { return s.expect() == reply.kind; });
    if (it == m_inFlight.end()) {
        // A kind nobody asked for: never published.
        unasked(reply.bytes.size());
        return;
    }
    const Step step = *it;
    m_inFlight.erase(it);
    apply(step, reply);
    if (step.readBack) ++m_stats.commandsDone;
    if (m_inFlight.empty() && m_roundRunning) roundAnswered();
    sendNext();
}

void DeviceSession::roundAnswered()
{
    m_roundRunning = false;
    ++m_stats.rounds;
    m_stats.roundTimes.add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_roundStart));
    m_backoff.reset();
    setOnline(true);
}

void DeviceSession::apply(const Step& step, const Reply& reply)
{
    if (reply.failure) {
        logUnreadable("unreadable reply: " + BridgeLog::printable(*reply.failure, m_config.password));
        return;
    }
    if (!step.publish) return;
    const ReplyChanges& c = reply.changes;
    // A reply with a value that is not a counter is unreadable as a whole.
    std::optional<std::string> counters[2];
    const std::optional<std::string>* raw[] = {&c.counter0, &c.counter1};
    for (int i = 0; i < 2; ++i) {
        if (!*raw[i]) continue;
        counters[i] = decimal(**raw[i]);
        if (!counters[i]) {
            logUnreadable("unreadable reply: counter " + std::to_string(i) + " is '"
                + BridgeLog::printable(**raw[i], m_config.password) + "', not a number");
            return;
        }
    }
    if (c.output0) publish(Value::Output0, onOff(*c.output0));
    if (c.output1) publish(Value::Output1, onOff(*c.output1));
    if (c.input0) publish(Value::Input0, onOff(*c.input0));
    if (c.input1) publish(Value::Input1, onOff(*c.input1));
    if (counters[0]) publish(Value::Counter0, *counters[0]);
    if (counters[1]) publish(Value::Counter1, *counters[1]);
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
