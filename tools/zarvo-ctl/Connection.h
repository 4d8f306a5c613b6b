#pragma once
// One TCP connection to the device: the requests of an Exchange written,
// what comes fed to it, every wait bounded by a deadline. Plain POSIX: the
// program starts in well under a millisecond, which a Qt event loop would
// not allow.

#include "Address.h"
#include "Wait.h"
#include "zarvo/Exchange.h"
#include "zarvo/Log.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Ctl {

struct ConnectionSettings {
    std::string host;
    int port = 80;
    int timeoutMs = int(replyTimeout.count());        // for each answer
    int connectTimeoutMs = int(replyTimeout.count()); // for the look-up and the connect together
    bool trace = false;
};

// What the answers to some requests said.
struct Answers {
    Values values;                    // of every answer, together
    std::vector<std::uint64_t> ids;   // the requests, in the order asked
    bool confirmed = false;           // the switch or clear asked to be confirmed is
    std::optional<Event> unconfirmed; // or the Exchange's word that it is not
};

class Connection {
public:
    Connection(ConnectionSettings settings, std::string password);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Looks the host up and connects to the first of its addresses that
    // takes the connection (the shared Dialer: Dial's order and staggering), within
    // --connect-timeout; then listens for a reply sent on accept, which
    // answers nothing (greetingQuiet, after --connect-timeout, not in it). Throws Failure(NoConnection), or Stopped.
    void open();
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Sends the requests together, after feeding the Exchange what the
    // socket holds (so that it answers none of them), and waits for an
    // answer to each. Throws Failure(NoAnswer) when one has none by its
    // deadline or `deadline` (or only a piece of it), Failure(NotAsAsked)
    // when only replies of other kinds came meanwhile or its answer cannot
    // be read, Failure(NoConnection) when the connection is lost, Stopped on
    // a signal.
    //
    // With `confirm`, the one request is a switch or a clear, and the
    // read-backs the Exchange asks for follow it, until one confirms it
    // (Answers::confirmed) or the Exchange says it is unconfirmed; the
    // values are those of every answer, the read-backs last.
    Answers ask(const std::vector<Ask>& asks, Clock::time_point deadline, bool confirm = false);

    // Waits until `until` (a watch's pause between rounds), feeding what
    // the device sends meanwhile, which answers nothing. Throws
    // Failure(NoConnection) when the device closes meanwhile, Stopped on a
    // signal.
    void pauseUntil(Clock::time_point until);

    // "host:port", as the operator named it, escaped.
    const std::string& peer() const { return m_peer; }
    const std::string& password() const { return m_password; }

private:
    int dial(const std::vector<SocketAddress>& addresses, Clock::time_point deadline);
    void listenFirst();
    std::vector<Event> feedWhatIsThere();
    void send(const std::string& wire, Clock::time_point deadline);
    std::vector<Event> receive(); // what the bytes received complete; none when nothing waited
    [[noreturn]] void lost(const std::string& why);
    std::vector<Event> ended();
    void traceLine(char mark, std::string_view text) const;
    void traceReplies(const std::vector<Event>& events);

    ConnectionSettings m_settings;
    std::string m_password;
    std::string m_peer;
    Resolver m_resolver;
    Exchange m_exchange;
    int m_fd = -1;
    Clock::duration m_connectTook{};
    std::vector<char> m_buffer;
    bool m_quiet = false; // a pause has just ended with nothing waiting in the socket
    bool m_ended = false; // the device has closed its end, and what that completed was given
    // The replies of one connection are one stream: a piece of the password
    // at the end of one and the rest in the next are masked as one.
    PasswordMask m_traceMask;
};

} // namespace Ctl
