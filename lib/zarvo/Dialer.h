#pragma once
// One dial of a device's addresses with real sockets, for zarvo-ctl and the
// bridge: the non-blocking connects that Dial orders and staggers, the
// first to connect kept, the others closed. It never waits itself: the
// program watches attempts() for writability in its own loop (poll, epoll),
// wakes it at deadline(), and tells it what it saw. It ends with a
// connected descriptor, or with a reason that names every address tried
// and the last error, in the same words for every program.

#include "zarvo/Dial.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

// "10.0.0.7:8080", "[::1]:8080", "[fe80::1%lo]:9": an address as a message
// names it (its zone kept).
std::string addressText(const sockaddr_storage& address, socklen_t length);

// "3 s", "500 ms": a limit as a message says it.
std::string limitText(std::chrono::milliseconds limit);

class Dialer {
public:
    using Clock = Dial::Clock;
    struct Address {
        sockaddr_storage address{};
        socklen_t length = 0;
    };

    // Dials `addresses` (in the resolver's order) from `now` until `end`;
    // `limit` is the whole limit as the operator knows it (a look-up may
    // have taken part of it), for the reason given when it runs out.
    Dialer(
        std::vector<Address> addresses, Clock::time_point now, Clock::time_point end, std::chrono::milliseconds limit);
    // Closes every attempt still open, and the connection if not taken.
    ~Dialer();
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    // Starts the attempts that are due, and ends the dial once every
    // address has failed or the time has run out. Called at once, at each
    // deadline(), and after writable(). Returns the addresses started now
    // (indices into the addresses given), for a trace.
    std::vector<std::size_t> step(Clock::time_point now);
    // The attempts under way: each is to be watched for writability (an
    // attempt that fails is writable too).
    std::vector<int> attempts() const;
    // When step() is next due; nullopt once the dial is over.
    std::optional<Clock::time_point> deadline() const;
    // `fd`, one of attempts(), was reported writable: it is connected, or
    // has failed. Then step() is due.
    void writable(int fd, Clock::time_point now);

    bool over() const { return m_over; }
    // The connected descriptor, now the caller's; -1 while none.
    int take();
    // How long the attempt that connected took.
    Clock::duration took() const { return m_took; }
    // Why there is no connection: "Connection refused (tried [::1]:80,
    // 127.0.0.1:80)".
    std::string failure() const;

private:
    struct Attempt {
        int fd;
        std::size_t address;
        Clock::time_point started;
    };
    void fail(std::size_t attempt, int error, Clock::time_point now);
    void closeAll();

    std::vector<Address> m_addresses;
    Dial m_dial;
    Clock::time_point m_end;
    std::chrono::milliseconds m_limit;
    std::vector<Attempt> m_attempts;
    std::vector<std::size_t> m_tried;
    std::string m_lastError;
    int m_connected = -1;
    Clock::duration m_took{};
    bool m_over = false;
};
