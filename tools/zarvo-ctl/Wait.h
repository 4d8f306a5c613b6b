#pragma once
// Every wait of zarvo-ctl: bounded by a deadline, and ended early by SIGINT
// or SIGTERM while a watch runs.

#include <chrono>
#include <poll.h>

namespace Ctl {

using Clock = std::chrono::steady_clock;

// SIGINT and SIGTERM end a watch cleanly. Once caught, both stay blocked
// except while the program waits, so they can only arrive inside a wait,
// which then returns at once; no send or read is cut in half. Threads
// started afterwards (a name look-up) inherit the blocked mask, so the
// signal always lands in a wait.
namespace Stop {
void catchSignals();
bool requested();
} // namespace Stop

// Waits for one of `fds` (none: just the time) until `deadline`.
enum class Wait { Ready, TimedOut, Stopped };
Wait waitUntil(Clock::time_point deadline, pollfd* fds = nullptr, unsigned count = 0);

} // namespace Ctl
