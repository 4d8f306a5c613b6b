#pragma once
// The bridge's log: one line per event on stderr, which systemd's journal
// takes with its own time stamp. Text that came from a device or the broker
// goes through printable() first.

#include <string>
#include <string_view>

namespace BridgeLog {

// Writes "zarvo-bridge: TEXT" and a newline in one write.
void line(std::string_view text);

// "SUBJECT: TEXT", at most once per 10 s for each kind of event of one
// subject (a device, the broker, the command topics): the first at once,
// the others counted, and once 10 s have passed since the line,
// "SUBJECT: … and N more like it" says how many there were.
void limited(std::string_view subject, std::string_view kind, std::string_view text);
// Says the counts of the bursts that have ended; called every second.
void flushLimited();

// Bytes from outside made fit for one log line: the shared escaped() of
// Escape.h (\xHH for what is not printable ASCII, a secret as ***, cut
// after `limit` bytes).
std::string printable(std::string_view bytes, std::string_view secret = {}, std::size_t limit = 80);

} // namespace BridgeLog
