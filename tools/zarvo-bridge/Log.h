#pragma once
// The bridge's log: one line per event on stderr, which systemd's journal
// takes with its own time stamp. Text that came from a device or the broker
// goes through printable() first.

#include <string>
#include <string_view>

namespace bridgelog {

// Writes "zarvo-bridge: TEXT" and a newline in one write.
void line(std::string_view text);

// Bytes from outside made fit for one log line: at most `limit` bytes, every
// byte that is not printable ASCII (and the backslash) as \xHH, and every
// occurrence of a secret (when it is not empty) as ***.
std::string printable(std::string_view bytes, std::string_view secret = {}, std::size_t limit = 80);

} // namespace bridgelog
