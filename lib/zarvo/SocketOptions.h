#pragma once
// How long a client waits for a device that has gone silent. Plain POSIX,
// set on every connection to a device: the window's, zarvo-ctl's and the
// bridge's.
//
// Linux's own defaults would keep a dead connection "open" for about 15
// minutes (tcp_retries2) and a connect to an address that never answers
// pending for about 2 minutes (tcp_syn_retries). An operator must see within
// seconds that the device has gone, yet a device that is merely slow, or
// one behind a slow and lossy link, must stay connected. The values below
// hold both: with a 600 ms round trip and 5 % of packets lost, giving up
// takes several losses in a row.

namespace SocketOptions {

// Sent data that stays unacknowledged this long fails the connection with
// ETIMEDOUT: a poll or a click notices a silent device within 12 s plus at
// most one polling interval.
constexpr int userTimeoutMs = 12000;

// A connection without traffic is probed after this idle time, then every
// interval; under the user timeout above, the first probe that has gone
// unanswered when the connection has been silent for userTimeoutMs ends it.
// So an idle connection notices a silent device within about 13 s, and
// seven probes must all be lost for a live one to be dropped.
constexpr int keepIdleS = 5;
constexpr int keepIntervalS = 1;
constexpr int keepCount = 12;

// SYNs sent again before a connect gives up: at 1, 3 and 7 s, with the
// failure (ETIMEDOUT) at 15 s. Kernels that hold SYNs to the user timeout
// too give up at 12 s.
constexpr int synRetries = 3;

// Sets the options above, and TCP_NODELAY so that every request line leaves
// at once in a segment of its own. Best effort: a kernel that lacks one
// still gets the others.
void applyTo(int fd);

} // namespace SocketOptions
