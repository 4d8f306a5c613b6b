#pragma once
// In which order, and when, a program dials the addresses of a device's
// name (RFC 8305, "Happy Eyeballs"): a name may give an IPv6 address where
// nothing listens and an IPv4 one where the device does, or the reverse,
// and a device must be reached either way, soon. This is the policy alone,
// with no sockets: Dialer (Dialer.h) makes the connect() calls it says
// when to make, for zarvo-ctl (poll) and the bridge (its device epoll).

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

// The order to dial addresses in: IPv6 and IPv4 alternate, IPv6 first when
// there is one (RFC 8305, section 4); within a family the resolver's own
// order (getaddrinfo's RFC 6724 sort) stays. `families` holds AF_INET6 or
// AF_INET for each address as the resolver gave them; the result holds
// their indices.
std::vector<std::size_t> dialOrder(const std::vector<int>& families);

class Dial {
public:
    using Clock = std::chrono::steady_clock;

    // The next attempt starts this long after the last began, unless one
    // fails earlier (RFC 8305's recommended Connection Attempt Delay).
    static constexpr std::chrono::milliseconds attemptDelay{250};

    // Dials the addresses of `families` (as the resolver gave them),
    // beginning at `now`, all of it within `timeout`.
    Dial(const std::vector<int>& families, Clock::time_point now, Clock::duration timeout);

    // The addresses (indices into `families`) to start a connect to now, in
    // order; attempts begun before go on beside them.
    std::vector<std::size_t> due(Clock::time_point now);
    // That attempt has failed (refused, unreachable, reset): the next
    // address is due at once.
    void failed(std::size_t address, Clock::time_point now);

    // When due() next has an address for, or else when the whole runs out;
    // nullopt once it is over.
    std::optional<Clock::time_point> deadline() const;
    // Every address has failed, or the timeout has passed: the program
    // gives up, closing the attempts still open. (Once one connects, it
    // closes the others and is done with this.)
    bool over(Clock::time_point now) const;

private:
    std::vector<std::size_t> m_order;
    std::vector<bool> m_running; // by index into families
    std::size_t m_next = 0;      // how many of m_order have begun
    Clock::time_point m_nextAt, m_end;
};
