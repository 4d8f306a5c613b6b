#pragma once
// The bridge's log: one line per event on stderr, which systemd's journal
// takes with its own time stamp. Text that came from a device or the broker
// goes through printable() first.

#include <string>
#include <string_view>

namespace BridgeLog {

// Writes "zarvo-bridge: TEXT" and a newline in one write.
void line(std::string_view text);

// Bytes from outside made fit for one log line: the shared escaped() of
// Escape.h (\xHH for what is not printable ASCII, a secret as ***, cut
// after `limit` bytes).
std::string printable(std::string_view bytes, std::string_view secret = {}, std::size_t limit = 80);

} // namespace BridgeLog
