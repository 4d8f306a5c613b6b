#include "Device.h"

#include "zarvo/IntConv.h"
#include "Log.h"
#include "zarvo/SocketOptions.h"

#include <asio/post.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace ZarvoBridge {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Commands waiting for a device that is busy with a request: a few, not a
// backlog. Each command is two steps (its request and its read-back).
constexpr std::size_t maxCommandSteps = 16;
// The longest a connect may take before it counts as failed (the socket's
// own SYN retries give up at about 15 s).
constexpr auto connectLimit = 15s;

// One loop thread: every device reads into this buffer and is done with it
// before the next one does.
std::array<char, 4096> readBuffer; // what drainStale() drops

const char* onOff(bool on)
{
    return on ? "ON" : "OFF";
}

// A counter as the device shows it, as plain decimal: digits as they are
// (without leading zeros), else whatever the one integer conversion takes,
// as its unsigned 32-bit pattern.
std::optional<std::string> decimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string_view digits = text.substr(i);
    bool plain = !digits.empty() && digits.size() <= 20;
    for (const char c : digits) plain = plain && c >= '0' && c <= '9';
    if (plain) {
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        return std::string(digits);
    }
    try {
        return std::to_string(static_cast<std::uint32_t>(toInteger(text)));
    } catch (const ConversionError&) {
        return std::nullopt;
    }
}

} // namespace

Device::Device(asio::io_context& io, DeviceConfig config, Mqtt& mqtt, const std::string& base)
    : m_io(io)
    , m_config(std::move(config))
    , m_mqtt(mqtt)
    , m_prefix(base + "/" + m_config.id + "/")
    , m_peer(m_config.host + ":" + std::to_string(m_config.port))
    , m_resolver(io)
    , m_socket(io)
    , m_tick(io)
    , m_timeout(io)
    , m_replyTimer(io)
    , m_piece(io)
{
}

Device::~Device()
{
    stop();
}

void Device::start()
{
    m_running = true;
    // Until it has answered a whole round, a device is offline.
    m_mqtt.set(topic("availability"), "offline", Rank::Availability);
    connect();
}

void Device::stop()
{
    m_running = false;
    m_resolver.cancel();
    dropConnection();
    m_commands.clear();
    m_online = false;
}

// Ends the connection and everything that waits on it; what an old
// connection's handlers find afterwards belongs to a generation gone.
void Device::dropConnection()
{
    newGeneration();
    m_tick.cancel();
    m_timeout.cancel();
    m_replyTimer.cancel();
    m_replyTimerArmed = false;
    m_piece.cancel();
    closeSocket();
    m_round.clear();
    m_outstanding.reset();
}

void Device::logOnce(const std::string& text)
{
    if (text == m_lastLogged) return;
    m_lastLogged = text;
    BridgeLog::line("device " + m_config.id + " (" + m_peer + "): " + text);
}

void Device::setOnline(bool on)
{
    if (m_online == on) return;
    m_online = on;
    m_mqtt.set(topic("availability"), on ? "online" : "offline", Rank::Availability);
    if (on) {
        BridgeLog::line("device " + m_config.id + " (" + m_peer + "): online");
        m_lastLogged.clear();
    }
}

void Device::closeSocket()
{
    std::error_code ignored;
    m_socket.close(ignored);
    m_connected = false;
    m_readArmed = false;
    m_dry = false;
    m_out.clear();
    m_reader.clear();
}

void Device::connect()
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
            if (!gen.expired()) onResolved(endpoint);
        });
        return;
    }
    m_resolver.async_resolve(m_config.host, std::to_string(m_config.port),
        [this, gen](const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
            if (gen.expired()) return;
            if (ec) {
                lost("cannot find the device '" + m_config.host + "': " + ec.message());
                return;
            }
            onResolved(results.begin()->endpoint());
        });
}

void Device::onResolved(const asio::ip::tcp::endpoint& endpoint)
{
    std::error_code ec;
    m_socket.open(endpoint.protocol(), ec);
    if (ec) {
        lost("no connection: socket: " + ec.message());
        return;
    }
    // Keepalive, the user timeout and TCP_NODELAY: a silent device fails
    // the connection within seconds, as in the window.
    SocketOptions::applyTo(m_socket.native_handle());
    m_socket.non_blocking(true, ec);
    const Generation gen = m_life;
    m_socket.async_connect(endpoint, [this, gen](const std::error_code& ec) {
        if (gen.expired()) return;
        if (ec) {
            lost("no connection: " + ec.message());
            return;
        }
        onConnected();
    });
}

void Device::onConnected()
{
    m_timeout.cancel();
    m_connected = true;
    m_backoff = 0;
    m_unreadableLogged = false;
    m_reader.clear();
    armRead();
    m_nextTick = Clock::now();
    startRound();
    armTick();
}

void Device::lost(const std::string& why)
{
    if (!m_running) return;
    dropConnection();
    const std::size_t dropped = m_commands.size() / 2;
    m_commands.clear();
    if (dropped > 0)
        BridgeLog::line("device " + m_config.id + ": " + std::to_string(dropped)
            + " command(s) not carried out: the device went offline");
    setOnline(false);
    logOnce("offline: " + why);
    scheduleReconnect();
}

void Device::scheduleReconnect()
{
    // 1 s, 2 s, then every 5 s: a device that comes back is seen soon, and
    // a thousand absent ones cost little.
    static constexpr std::chrono::seconds delays[] = {1s, 2s, 5s};
    const auto delay = delays[std::min<std::size_t>(std::size_t(m_backoff), std::size(delays) - 1)];
    ++m_backoff;
    const Generation gen = m_life;
    m_timeout.expires_after(delay);
    m_timeout.async_wait([this, gen](const std::error_code& ec) {
        if (!ec && !gen.expired()) connect();
    });
}

void Device::armTick()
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
        startRound();
        armTick();
    });
}

void Device::startRound()
{
    // A round still running (a slow device) is not doubled up.
    if (!m_round.empty()) return;
    m_round.push_back({Request::ReadOutputs, 0, false, ReplyKind::Outputs});
    m_round.push_back({Request::ReadInputs, 0, false, ReplyKind::Inputs});
    m_round.push_back({Request::ReadBothCounters, 0, false, ReplyKind::Counters});
    sendNext();
}

std::optional<std::string> Device::command(Command command, int channel)
{
    if (!m_online) return std::string("the device is offline");
    if (m_commands.size() + 2 > maxCommandSteps) return std::string("too many commands are waiting");
    switch (command) {
    case Command::SwitchOn:
    case Command::SwitchOff:
        m_commands.push_back({Request::SwitchOutput, channel, command == Command::SwitchOn, ReplyKind::Outputs, false});
        m_commands.push_back({Request::ReadOutputs, 0, false, ReplyKind::Outputs});
        break;
    case Command::ClearCounter:
        m_commands.push_back(
            {Request::ClearCounter, channel, false, channel == 0 ? ReplyKind::Counter0 : ReplyKind::Counter1, false});
        m_commands.push_back({Request::ReadBothCounters, 0, false, ReplyKind::Counters});
        break;
    case Command::ClearBothCounters:
        m_commands.push_back({Request::ClearBothCounters, 0, false, ReplyKind::Counters, false});
        m_commands.push_back({Request::ReadBothCounters, 0, false, ReplyKind::Counters});
        break;
    }
    sendNext();
    return std::nullopt;
}

void Device::sendNext()
{
    if (!m_connected || m_outstanding) return;
    std::deque<Step>& queue = !m_commands.empty() ? m_commands : m_round;
    if (queue.empty()) return;
    // An answer is a reply that arrived after its request: whatever came
    // before it is dropped. Right after a read that found the socket empty
    // there is nothing to drop, and the read is saved.
    if (!m_dry && !drainStale()) return;
    m_reader.clear();
    m_piece.cancel();
    m_outstanding = queue.front();
    queue.pop_front();
    ++m_serial;
    m_out += requestLine(m_outstanding->request, m_config.password, m_outstanding->channel, m_outstanding->on);
    m_replyDeadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs);
    armReplyTimer();
    flushOut();
}

// The reply timeout without a timer operation per request: one timer, set
// for the deadline of the request out when it is not already running; when
// it fires it looks at the request out now, and sets itself again for that
// one's deadline (each deadline lies later than the one before).
void Device::armReplyTimer()
{
    if (m_replyTimerArmed) return;
    m_replyTimerArmed = true;
    const Generation gen = m_life;
    m_replyTimer.expires_at(m_replyDeadline);
    m_replyTimer.async_wait([this, gen](const std::error_code& ec) {
        if (ec || gen.expired()) return;
        m_replyTimerArmed = false;
        if (!m_outstanding) return;
        if (Clock::now() >= m_replyDeadline) {
            lost("no answer within " + std::to_string(replyTimeoutMs / 1000) + " s (a wrong password looks the same)");
            return;
        }
        armReplyTimer();
    });
}

void Device::flushOut()
{
    while (!m_out.empty()) {
        const ssize_t sent = ::send(m_socket.native_handle(), m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_out.erase(0, std::size_t(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The device takes nothing just now: the rest goes when it has
            // room; the reply timeout bounds the wait.
            const Generation gen = m_life;
            m_socket.async_wait(asio::ip::tcp::socket::wait_write, [this, gen](const std::error_code& ec) {
                if (!ec && !gen.expired()) flushOut();
            });
            return;
        }
        lost(std::string("connection lost: ") + std::strerror(errno));
        return;
    }
}

// Reads the socket dry and drops what it held; false when that found the
// connection gone (and lost() has run).
bool Device::drainStale()
{
    for (;;) {
        const ssize_t got = ::recv(m_socket.native_handle(), readBuffer.data(), readBuffer.size(), MSG_DONTWAIT);
        if (got > 0) continue;
        if (got == 0) {
            lost("connection closed by the device");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        lost(std::string("connection lost: ") + std::strerror(errno));
        return false;
    }
}

void Device::armRead()
{
    if (m_readArmed || !m_connected) return;
    m_readArmed = true;
    const Generation gen = m_life;
    // A read (not a readiness wait): Asio then tries it only when epoll has
    // said there is something, and re-arms nothing in between, so a reply
    // costs one recv and no epoll_ctl.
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

void Device::onRead(std::size_t got)
{
    const Generation gen = m_life;
    const auto replies = m_reader.feed(std::string_view(m_readBuffer.data(), got), Clock::now());
    // A read that filled less than the buffer has emptied the socket: the
    // next request needs no read of its own to drop what came before it.
    m_dry = got < m_readBuffer.size();
    const unsigned serial = m_serial;
    for (const Reply& reply : replies) {
        handle(reply);
        if (gen.expired()) return;
        // A new request has gone out: the rest of this read came before it.
        if (serial != m_serial) break;
    }
    m_dry = false;
    armPiece();
    armRead();
}

void Device::armPiece()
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
            handle(reply);
            if (gen.expired()) return;
            if (serial != m_serial) break;
        }
        armPiece();
    });
}

void Device::handle(const Reply& reply)
{
    // Replies of other kinds (and any without a request out) answer nothing.
    if (!m_outstanding || reply.kind != m_outstanding->expect) return;
    const Step step = *m_outstanding;
    m_outstanding.reset();
    apply(step, reply);
    if (m_round.empty() && m_commands.empty() && !m_online) setOnline(true);
    sendNext();
}

void Device::apply(const Step& step, const Reply& reply)
{
    if (reply.failure) {
        // Once per connection: a device that keeps sending such replies
        // would otherwise fill the log every round.
        if (!m_unreadableLogged)
            BridgeLog::line("device " + m_config.id
                + ": unreadable reply: " + BridgeLog::printable(*reply.failure, m_config.password));
        m_unreadableLogged = true;
        return;
    }
    if (!step.publish) return;
    const ReplyChanges& c = reply.changes;
    if (c.output0) publish(State::Output0, onOff(*c.output0));
    if (c.output1) publish(State::Output1, onOff(*c.output1));
    if (c.input0) publish(State::Input0, onOff(*c.input0));
    if (c.input1) publish(State::Input1, onOff(*c.input1));
    const std::optional<std::string>* counters[] = {&c.counter0, &c.counter1};
    for (int i = 0; i < 2; ++i) {
        if (!*counters[i]) continue;
        if (const auto value = decimal(**counters[i]))
            publish(i == 0 ? State::Counter0 : State::Counter1, *value);
        else if (!m_unreadableLogged) {
            BridgeLog::line("device " + m_config.id + ": unreadable counter " + std::to_string(i) + ": '"
                + BridgeLog::printable(**counters[i], m_config.password) + "'");
            m_unreadableLogged = true;
        }
    }
}

// Most rounds change nothing: the values are compared here, with the
// topic names made once, before the broker store is asked.
void Device::publish(State which, std::string_view value)
{
    static constexpr std::string_view names[]
        = {"output/0", "output/1", "input/0", "input/1", "counter/0", "counter/1"};
    const auto i = static_cast<std::size_t>(which);
    if (m_published[i] && *m_published[i] == value) return;
    m_published[i] = std::string(value);
    if (m_topics[i].empty()) m_topics[i] = topic(names[i]);
    m_mqtt.set(m_topics[i], m_published[i].value(), Rank::State);
}

} // namespace ZarvoBridge
