#pragma once
// The bridge's session with one device: its own TCP connection on the
// shared loop, a round of reads every interval, commands confirmed by
// read-back, and its topics in the broker store.
//
// The dialogue itself (which reply answers which request, what a value
// means, deadlines, the read-back rule) is the shared Exchange's; this
// class keeps the socket, the times it waits for and the rounds. A round's
// three reads go out in one write and are answered by kind (the device
// answers each as it comes), so a round costs one wake-up. Rounds start at
// the device's places on the loop's time grid, once an interval; a tick
// that finds the last round still running is counted late, and the next
// round starts when that one ends.
// A command goes out between rounds, its read-back after it. Replies of a
// kind nobody asked for are unasked: never published, and a device that
// sends more than 64 KiB of them within a second is dropped as flooding.

#include "Config.h"
#include "DeviceLoop.h"
#include "Store.h"
#include "Stats.h"
#include "zarvo/Backoff.h"
#include "zarvo/Dialer.h"
#include "zarvo/Exchange.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ZarvoBridge {

enum class Command { SwitchOn, SwitchOff, ClearCounter, ClearBothCounters };

class DeviceSession final : private DeviceLoop::Client {
public:
    DeviceSession(asio::io_context& io, DeviceLoop& loop, DeviceConfig config, Store& store, Stats& stats);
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
    // What the store has of output 0, 1, input 0, 1, counter 0, 1 (by that
    // index): the device's last answer, 1 for ON and 0 for OFF, or the count.
    std::optional<std::uint64_t> value(std::size_t index) const { return Store::value(m_stored, index); }
    // Its entry in the store, which outlives the session.
    Store::Entry& stored() const { return m_stored; }

    // Unasked bytes within one second that make a device a flooding one.
    static constexpr std::size_t floodBytes = 64 * 1024;
    // The longest a look-up and connect may take together before they count
    // as failed (the socket's own SYN retries give up at about 15 s).
    static constexpr std::chrono::seconds connectLimit{15};

private:
    using Clock = std::chrono::steady_clock;
    void connect();
    void dial(std::vector<asio::ip::tcp::endpoint> endpoints);
    void pumpDial(Clock::time_point now);
    void checkAttempts();
    void finishDial();
    void closeAttempts();
    void onConnected(Clock::duration connectTook);
    void lost(const std::string& why);
    void closedByDevice();
    void scheduleReconnect();
    void onTimer(Clock::time_point now) override;
    void onReadable() override;
    void onWritable() override;
    void tick(Clock::time_point now);
    void rearm();
    void sendNext();
    void send(std::span<const Ask> asks, bool round);
    bool roundAnswers(std::uint64_t request);
    std::string subject() const; // "device ID (host:port)", for the log
    void write(std::string_view bytes);
    void flushOut();
    bool feedWaiting();
    void handle(const std::vector<Event>& events);
    void armDeadline();
    void unasked(std::size_t bytes);
    void publish(const Values& values);
    void roundAnswered();
    void dropConnection();
    void closeSocket();
    void setOnline(bool on);
    enum class Value { Output0, Output1, Input0, Input1, Counter0, Counter1 };
    void publish(Value which, std::uint64_t value);
    void logUnreadable(const std::string& text);
    void logOffline(const std::string& why);

    asio::io_context& m_io;
    DeviceLoop& m_loop;
    DeviceLoop::Id m_loopId;
    DeviceConfig m_config;
    std::uint64_t m_hash; // its place on the grid
    Store& m_store;
    Store::Entry& m_stored;
    Stats& m_stats;
    std::unique_ptr<asio::ip::tcp::resolver> m_resolver; // for a name, not an address
    int m_fd = -1;                                       // connected: the device loop watches it
    // While connecting: the attempts, on the device loop's epoll for
    // writability, and when the dialer is next due.
    std::unique_ptr<Dialer> m_dialer;
    Clock::time_point m_dialAt = Clock::time_point::max();
    // What the session waits for, each max() when nothing: the loop wakes
    // it at the earliest. Outside a connection one thing is pending: the
    // connect's limit while the name is looked up (the dialer keeps it
    // after), the back-off's end after a loss.
    enum class Pending { ConnectLimit, Reconnect };
    Clock::time_point m_pendingAt = Clock::time_point::max();
    Pending m_pending = Pending::ConnectLimit;
    Clock::time_point m_deadlineAt = Clock::time_point::max(); // the exchange's
    bool m_dry = false; // the last read emptied the socket, and epoll has said nothing since
    Clock::time_point m_nextTick = Clock::time_point::max();
    bool m_firstRound = false; // the round after connecting, which waits for no place
    Exchange m_exchange;
    // Each command (a switch or a clear) in a ring of a few, not a backlog;
    // its read-backs are the exchange's to ask for.
    std::array<Ask, 8> m_commands;
    std::uint8_t m_commandHead = 0, m_commandCount = 0;
    std::optional<Ask> m_readBack;             // the read the exchange asked for, to go next
    std::array<std::uint64_t, 3> m_roundIds{}; // the reads of the round out, by request id
    std::uint8_t m_roundOpen = 0;              // which of them are still open, a bit each
    bool m_roundDue = false;                   // a tick has come; the round goes when nothing is open
    // When each command not yet confirmed came (steady µs, 32 bits), oldest
    // first, for the /set latency: as many as the ring of commands holds,
    // and the one whose read-back is still to go.
    std::array<std::uint32_t, 8 + 1> m_taken{}; // m_commands.size() + 1
    std::uint8_t m_takenHead = 0, m_takenCount = 0;
    Clock::time_point m_roundStart{};
    std::string m_out; // what the socket could not take at once
    Clock::time_point m_floodWindow{};
    std::size_t m_unaskedBytes = 0;
    // What a handler holds of the connection it was started for. It expires
    // when that connection ends and when the session itself is destroyed,
    // so a handler that Asio still runs afterwards (an aborted read, a
    // timer) returns without touching anything of it.
    using Generation = std::weak_ptr<const void>;
    void newGeneration()
    {
        m_life = std::make_shared<char>();
        ++m_connection;
    }
    // The same for the loop's own callbacks, which never outlive the
    // session (it leaves the loop when destroyed): a count is enough, and
    // costs no reference counting a round.
    std::uint32_t m_connection = 0;
    std::shared_ptr<const void> m_life = std::make_shared<char>();
    bool m_running = false;
    bool m_connected = false;
    bool m_online = false;
    bool m_slow = false;
    bool m_writeWanted = false;
    ::Backoff m_backoff{::Backoff::forFleet};
    std::string m_lastOffline; // the last offline reason logged
};

} // namespace ZarvoBridge
