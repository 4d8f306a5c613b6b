#pragma once
// The bridge's session with one device: its own TCP connection on the
// shared loop, a round of reads every interval, commands confirmed by
// read-back, and its topics in the broker store.
//
// The dialogue itself (which reply answers which request, what a value
// means, deadlines, the read-back rule) is the shared Exchange's; this
// class keeps the socket, the timers and the rounds. A round's three reads
// go out in one write and are answered by kind (the device answers each as
// it comes), so a round costs one wake-up. Rounds
// start at most every interval; a tick that finds the last round still
// running is counted late, and the next round starts when that one ends.
// A command goes out between rounds, its read-back after it. Replies of a
// kind nobody asked for are unasked: never published, and a device that
// sends more than 64 KiB of them within a second is dropped as flooding.

#include "Config.h"
#include "Mqtt.h"
#include "Stats.h"
#include "zarvo/Backoff.h"
#include "zarvo/Dial.h"
#include "zarvo/Exchange.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ZarvoBridge {

enum class Command { SwitchOn, SwitchOff, ClearCounter, ClearBothCounters };

class DeviceSession {
public:
    DeviceSession(asio::io_context& io, DeviceConfig config, Mqtt& mqtt, const std::string& base, Stats& stats);
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    void start();
    // Closes the connection and stops every timer; publishes nothing.
    void stop();

    // Takes a command, or says why not (the caller logs it). Only an online
    // device takes one; it is never kept for later.
    std::optional<std::string> command(Command command, int channel);

    bool online() const { return m_online; }
    // Its last round took longer than its interval: it is polled as fast as
    // it answers, not at its interval.
    bool slow() const { return m_slow; }
    const DeviceConfig& config() const { return m_config; }
    std::string topic(std::string_view sub) const { return m_prefix + std::string(sub); }
    // What the store has of output 0, 1, input 0, 1, counter 0, 1 (by that
    // index): the device's last answer, "ON"/"OFF" or the count.
    const std::optional<std::string>& value(std::size_t index) const { return m_published[index]; }

    // Unasked bytes within one second that make a device a flooding one.
    static constexpr std::size_t floodBytes = 64 * 1024;

private:
    using Clock = std::chrono::steady_clock;
    struct Dialing {
        Dialing(asio::io_context& io, const std::vector<int>& families, Clock::time_point now)
            : dial(families, now, std::chrono::seconds(15))
            , stagger(io)
        {
        }
        ::Dial dial;
        std::vector<asio::ip::tcp::endpoint> endpoints;
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> attempts; // by index into endpoints
        std::string firstError;
        asio::steady_timer stagger;
    };

    void connect();
    void dial(std::vector<asio::ip::tcp::endpoint> endpoints);
    void pumpDial(const std::shared_ptr<Dialing>& dialing);
    void closeAttempts();
    void onConnected(Clock::duration connectTook);
    void lost(const std::string& why);
    void scheduleReconnect();
    void armTick();
    void sendNext();
    void send(const std::vector<Ask>& asks);
    void flushOut();
    bool drainStale();
    void armRead();
    void handle(const std::vector<Event>& events);
    void armDeadline();
    void unasked(std::size_t bytes);
    void publish(const Values& values);
    void roundAnswered();
    std::string unansweredReason() const;
    void dropConnection();
    void closeSocket();
    void setOnline(bool on);
    enum class Value { Output0, Output1, Input0, Input1, Counter0, Counter1 };
    void publish(Value which, std::string_view value);
    void logUnreadable(const std::string& text);
    void logOffline(const std::string& why);

    asio::io_context& m_io;
    DeviceConfig m_config;
    Mqtt& m_mqtt;
    Stats& m_stats;
    std::string m_prefix;  // "base/id/"
    std::string m_subject; // "device ID (host:port)", for the log
    asio::ip::tcp::resolver m_resolver;
    asio::ip::tcp::socket m_socket;
    std::shared_ptr<Dialing> m_dialing; // while connecting
    asio::steady_timer m_tick, m_timeout, m_deadline;
    Clock::time_point m_armedFor{}; // what m_deadline waits for; max(): nothing
    bool m_dry = false;             // the socket was just read empty: no stale bytes to drop
    Clock::time_point m_nextTick{};
    Exchange m_exchange;
    std::deque<Ask> m_commands;                    // each command: its request and its read-back
    std::deque<Clock::time_point> m_commandsTaken; // when each command not yet confirmed came
    std::set<std::uint64_t> m_round;               // the reads of the round out, by request id
    bool m_roundDue = false;                       // a tick has come; the round goes when nothing is open
    Clock::time_point m_roundStart{};
    std::array<char, 256> m_readBuffer; // replies are short; a longer burst takes several reads
    std::string m_out;                  // what the socket could not take at once
    Clock::time_point m_floodWindow{};
    std::size_t m_unaskedBytes = 0;
    // What a handler holds of the connection it was started for. It expires
    // when that connection ends and when the session itself is destroyed,
    // so a handler that Asio still runs afterwards (an aborted read, a
    // timer) returns without touching anything of it.
    using Generation = std::weak_ptr<const void>;
    void newGeneration() { m_life = std::make_shared<char>(); }
    std::shared_ptr<const void> m_life = std::make_shared<char>();
    bool m_running = false;
    bool m_connected = false;
    bool m_online = false;
    bool m_slow = false;
    bool m_readArmed = false;
    ::Backoff m_backoff{::Backoff::forFleet};
    std::array<std::optional<std::string>, 6> m_published; // what the store has of each
    std::array<std::string, 6> m_topics;
    std::string m_lastOffline; // the last offline reason logged
};

} // namespace ZarvoBridge
