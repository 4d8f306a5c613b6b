#pragma once
// One TCP connection to the device: request lines out, framed replies in,
// every wait bounded by a deadline. Plain POSIX: the program starts in well
// under a millisecond, which a Qt event loop would not allow.

#include "Address.h"
#include "zarvo/Protocol.h"
#include "zarvo/ReplyReader.h"
#include "Wait.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace Ctl {

// Request lines to send together, the kind of reply that answers each, and
// how --trace shows them: the same lines built with "***" in place of the
// password, so the password itself never reaches the trace.
class Requests {
public:
    explicit Requests(std::string_view password)
        : m_password(password)
    {
    }
    Requests& add(Request kind, int channel = 0, bool on = false);
    const std::string& wire() const { return m_wire; }
    const std::vector<std::string>& traced() const { return m_traced; }
    const std::vector<ReplyKind>& answers() const { return m_answers; }

private:
    std::string m_password;
    std::string m_wire;
    std::vector<std::string> m_traced;
    std::vector<ReplyKind> m_answers;
};

struct ConnectionSettings {
    std::string host;
    int port = 80;
    int timeoutMs = 2000;        // for each answer
    int connectTimeoutMs = 2000; // for the look-up and the connect together
    bool trace = false;
};

class Connection {
public:
    Connection(ConnectionSettings settings, std::string password);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Looks the host up and connects to the first of its addresses that
    // takes the connection, within --connect-timeout. Throws
    // Failure(NoConnection), or Stopped.
    void open();
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // An answer is a reply that arrived after its request: what has come
    // before is dropped, the lines are sent, and for each request the first
    // reply of its kind is its answer; replies of other kinds are skipped.
    // Returns the answers in the order of the requests. Throws
    // Failure(NoAnswer) when nothing (or no whole reply) came by
    // `deadline`, Failure(NotAsAsked) when only other kinds came or an
    // answer cannot be read, Failure(NoConnection) when the connection is
    // lost, Stopped on a signal.
    std::vector<Reply> exchange(const Requests& requests, Clock::time_point deadline);

    // Waits until `until` (a watch's pause between rounds), dropping what
    // the device sends meanwhile: with no request out it is no answer. The
    // next exchange then need not ask the socket again. Throws
    // Failure(NoConnection) when the device closes meanwhile, Stopped on a
    // signal.
    void pauseUntil(Clock::time_point until);

    // "host:port", as the operator named it, escaped.
    const std::string& peer() const { return m_peer; }
    int timeoutMs() const { return m_settings.timeoutMs; }
    const std::string& password() const { return m_password; }

private:
    static std::vector<SocketAddress> inDialingOrder(const std::vector<SocketAddress>& addresses);
    int dial(const std::vector<SocketAddress>& addresses, Clock::time_point deadline);
    void listenFirst(Clock::time_point deadline);
    void dropWhatCameBefore();
    void send(const std::string& wire, Clock::time_point deadline);
    std::optional<Reply> nextReply(Clock::time_point deadline);
    std::size_t receive(); // bytes received; 0 when none waited
    void take(std::string_view bytes);
    [[noreturn]] void lost(const std::string& why);
    void traceLine(char mark, std::string_view text) const;

    ConnectionSettings m_settings;
    std::string m_password;
    std::string m_peer;
    Resolver m_resolver;
    int m_fd = -1;
    Clock::duration m_connectTook{};
    ReplyReader m_reader;
    std::deque<Reply> m_ready;
    std::vector<char> m_buffer;
    char m_lastByte = '\0';    // of everything received: a byte of a reply means one was cut
    bool m_skipRest = false;   // the rest of a reply cut by the drop is still to come
    std::size_t m_dropped = 0; // bytes dropped before the current request, for --trace
    bool m_quiet = false;      // a pause has just ended with nothing waiting in the socket
};

} // namespace Ctl
