#pragma once
// One device as the bridge keeps it: its own TCP connection on the shared
// loop, a round of reads every interval, commands confirmed by read-back,
// and its topics in the broker store. At most one request is outstanding;
// its answer is the first reply of the expected kind that arrives after it
// (what was received before the request is dropped first).

#include "Config.h"
#include "Mqtt.h"
#include "zarvo/Protocol.h"
#include "zarvo/ReplyReader.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZarvoBridge {

enum class Command { SwitchOn, SwitchOff, ClearCounter, ClearBothCounters };

class Device {
public:
    Device(asio::io_context& io, DeviceConfig config, Mqtt& mqtt, const std::string& base);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void start();
    // Closes the connection and stops every timer; publishes nothing.
    void stop();

    // Takes a command, or says why not (the caller logs it). Only an online
    // device takes one; it is never kept for later.
    std::optional<std::string> command(Command command, int channel);

    bool online() const { return m_online; }
    const DeviceConfig& config() const { return m_config; }
    std::string topic(std::string_view sub) const { return m_prefix + std::string(sub); }

    // Reply timeout: a device that answers nothing this long is offline.
    static constexpr int replyTimeoutMs = 5000;

private:
    struct Step {
        Request request;
        int channel = 0;
        bool on = false;
        ReplyKind expect;
        bool publish = true; // the answer is published (only reads are)
    };

    void connect();
    void onResolved(const asio::ip::tcp::endpoint& endpoint);
    void onConnected();
    void lost(const std::string& why);
    void scheduleReconnect();
    void armTick();
    void startRound();
    void sendNext();
    void flushOut();
    bool drainStale();
    void armRead();
    void onRead(std::size_t got);
    void armPiece();
    void armReplyTimer();
    void handle(const Reply& reply);
    void apply(const Step& step, const Reply& reply);
    void dropConnection();
    void closeSocket();
    void setOnline(bool on);
    enum class State { Output0, Output1, Input0, Input1, Counter0, Counter1 };
    void publish(State which, std::string_view value);
    void logOnce(const std::string& text);

    asio::io_context& m_io;
    DeviceConfig m_config;
    Mqtt& m_mqtt;
    std::string m_prefix; // "base/id/"
    std::string m_peer;   // "host:port"
    asio::ip::tcp::resolver m_resolver;
    asio::ip::tcp::socket m_socket;
    asio::steady_timer m_tick, m_timeout, m_replyTimer, m_piece;
    std::chrono::steady_clock::time_point m_replyDeadline{};
    bool m_replyTimerArmed = false;
    bool m_dry = false; // the socket was just read empty: no stale bytes to drop
    std::chrono::steady_clock::time_point m_nextTick{};
    ReplyReader m_reader;
    std::deque<Step> m_commands; // each command: its request and its read-back
    std::deque<Step> m_round;
    std::optional<Step> m_outstanding;
    std::array<char, 256> m_readBuffer; // replies are short; a longer burst takes several reads
    std::string m_out;                  // the rest of a request line the socket could not take at once
    // What a handler holds of the connection it was started for. It expires
    // when that connection ends and when the device itself is destroyed, so
    // a handler that Asio still runs afterwards (an aborted read, a timer)
    // returns without touching anything of it.
    using Generation = std::weak_ptr<const void>;
    void newGeneration() { m_life = std::make_shared<char>(); }
    std::shared_ptr<const void> m_life = std::make_shared<char>();
    unsigned m_serial = 0; // bumps with every request sent
    bool m_running = false;
    bool m_connected = false;
    bool m_online = false;
    bool m_readArmed = false;
    int m_backoff = 0;
    std::array<std::optional<std::string>, 6> m_published; // what the store has of each
    std::array<std::string, 6> m_topics;
    std::string m_lastLogged; // the last offline reason logged
    bool m_unreadableLogged = false;
};

} // namespace ZarvoBridge
