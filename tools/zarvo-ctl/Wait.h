#pragma once
// Every wait of zarvo-ctl: bounded by a deadline, and ended early by SIGINT
// or SIGTERM while a watch runs, or by the reader of standard output going.

#include <chrono>
#include <cstddef>
#include <poll.h>

namespace Ctl {

using Clock = std::chrono::steady_clock;

// SIGINT and SIGTERM end a watch cleanly. Once caught, both stay blocked
// except while the program waits or writes, so they arrive only there: a
// wait then returns at once, and a write that the reader holds up ends the
// program at once (what it could not write is lost either way); no send or
// read is cut in half. Threads started afterwards (a name look-up) inherit
// the blocked mask, so the signal always lands in a wait or a write.
namespace Stop {
void catchSignals();
bool requested();
} // namespace Stop

// While a watch runs, every wait also watches standard output for an error
// (a pipe whose reader has gone), as `tail -f` does: a watch whose values do
// not change writes nothing, and would otherwise never learn that nobody
// reads it. The end is then what a write there would have brought: SIGPIPE,
// or Failure(WriteFailed) where SIGPIPE is ignored.
void watchReader();

// Waits for one of `fds` (none: just the time) until `deadline`.
enum class Wait { Ready, TimedOut, Stopped };
Wait waitUntil(Clock::time_point deadline, pollfd* fds = nullptr, unsigned count = 0);

// write(2) to `fd`, all of `size` unless it fails; SIGINT and SIGTERM, when
// caught, end the program (exit 0) if they arrive while it is held up.
// Returns 0 or the errno of the failure.
int writeAll(int fd, const char* data, std::size_t size);

} // namespace Ctl
