#pragma once
// One TCP connection to the device: request lines out, framed replies in,
// every wait bounded by a deadline and ended early by SIGINT or SIGTERM
// while a watch runs. Plain POSIX: the program starts in well under a
// millisecond, which a Qt event loop would not allow.

#include "Protocol.h"
#include "ReplyReader.h"

#include <chrono>
#include <deque>
#include <poll.h>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

using Clock = std::chrono::steady_clock;

// SIGINT and SIGTERM end a watch cleanly. Once caught, both stay blocked
// except while the program waits, so they can only arrive inside a wait,
// which then returns at once; no send or read is cut in half.
namespace stop {
void catchSignals();
bool requested();
} // namespace stop

// Waits for one of `fds` (none: just the time) until `deadline`.
enum class Wait { Ready, TimedOut, Stopped };
Wait waitUntil(Clock::time_point deadline, pollfd* fds = nullptr, unsigned count = 0);

// Request lines to send together, and how --trace shows them: the same
// lines built with "***" in place of the password, so the password itself
// never reaches the trace.
class Requests {
public:
    explicit Requests(std::string_view password)
        : m_password(password)
    {
    }
    Requests& add(Request kind, int channel = 0, bool on = false);
    const std::string& wire() const { return m_wire; }
    const std::vector<std::string>& shown() const { return m_shown; }

private:
    std::string m_password;
    std::string m_wire;
    std::vector<std::string> m_shown;
};

class Connection {
public:
    Connection(std::string host, int port, int timeoutMs, bool trace, std::string password);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves the host (IPv4) and connects, giving up at `deadline`.
    // Throws Failure(NoConnection); false when stopped by a signal.
    bool open(Clock::time_point deadline);
    void close();

    // Throws Failure(NoConnection) when the connection has gone.
    void send(const Requests& requests);

    // The next reply, framed as the window frames it; nullopt once
    // `deadline` has passed without one, or when stopped by a signal. A
    // piece of a reply that has come keeps its full wait for its end, even
    // past the deadline. Throws Failure(NoConnection) when the connection
    // is lost.
    std::optional<Reply> nextReply(Clock::time_point deadline);

    // "host:port", as the operator named it.
    const std::string& peer() const { return m_peer; }
    int timeoutMs() const { return m_timeoutMs; }
    const std::string& password() const { return m_password; }

private:
    [[noreturn]] void lost(const std::string& why);
    void traceLine(char mark, std::string_view text) const;

    std::string m_host;
    int m_port;
    int m_timeoutMs;
    bool m_trace;
    std::string m_password;
    std::string m_peer;
    int m_fd = -1;
    ReplyReader m_reader;
    std::deque<Reply> m_ready;
    std::vector<char> m_buffer;
};

} // namespace ctl
