#pragma once
// Where the device is: the text of --host or ZARVO_HOST read into a host and
// perhaps a port, and the host looked up within a deadline.

#include "Wait.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace Ctl {

// "name", "10.0.0.7", "::1", "name:8080", "10.0.0.7:8080", "[::1]:8080".
struct HostText {
    std::string host;
    std::optional<int> port;
};
// nullopt when the text is none of these forms (or the port is not 1 to 65535).
std::optional<HostText> readHost(std::string_view text);

// "host:port", or "[v6]:port" for an IPv6 address: how messages name a peer.
std::string peerName(std::string_view host, int port);

struct SocketAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text() const; // "10.0.0.7:8080", "[::1]:8080"
};

// Looks names up on a thread of its own, because getaddrinfo() can neither
// be given a deadline nor be interrupted: a name server that never answers
// would hold the program for the resolver's own timeouts (seconds, times its
// attempts) past --timeout and past a SIGTERM. The wait here ends at the
// deadline or the signal; the thread, if it still runs, finishes alone and
// is reused by the next look-up of the same name, so that a watch waiting
// on a dead name server keeps at most one of them.
class Resolver {
public:
    Resolver();
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Every address of `host` (numeric addresses at once, without a thread).
    // Throws Failure(NoConnection) when the name is unknown or the deadline
    // passes first; Stopped on SIGINT or SIGTERM.
    std::vector<SocketAddress> lookUp(const std::string& host, int port, Clock::time_point deadline, int timeoutMs);

private:
    struct Job;
    std::shared_ptr<Job> m_job;
};

} // namespace Ctl
