#pragma once
// The checked writes that carry zarvo-ctl's lines to standard output.

#include <string_view>

namespace Ctl {

// Appends to what goes to standard output, and with `flush` hands it on at
// once (a log read while it grows, or a pipe, sees each line as it
// happens). Throws Failure(WriteFailed) when it cannot: a reader that has
// gone (EPIPE, where SIGPIPE is ignored), a full disk (ENOSPC). A write that
// its reader holds up ends on SIGINT or SIGTERM while a watch runs.
void print(std::string_view text, bool flush = false);
// The last flush before the program ends, checked the same way.
void flushOutput();

} // namespace Ctl
