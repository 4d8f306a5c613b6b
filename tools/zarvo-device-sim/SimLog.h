#pragma once
// Everything the simulator prints goes through here, so that bytes that came
// from the network are shown safely, and so that the log leaves at once
// without a write for each line: lines are gathered in stdout's buffer and
// flushed at the end of each pass of the socket poll and whenever the event
// loop is about to wait (tests and people watch stdout live).

#include <cstddef>
#include <string>
#include <string_view>

namespace SimLog {

// Adds one line to stdout's buffer.
void line(std::string_view text);
// Writes out what the buffer holds.
void flush();

// The most bytes of the network's a log line quotes; past it, the length.
inline constexpr std::size_t longestQuote = 80;

// Bytes from the network, made fit to print: at most `longest` bytes are
// shown (a longer text ends in "… (N bytes)"); every run of at least
// min(3, password size) bytes that also occurs inside the password becomes
// "***", so that not even a piece of the password is printed (a line cut in
// two by a slow client carries such pieces); then every byte that is not
// printable ASCII, and the backslash, becomes \xHH, as in every program of
// the project.
std::string printable(std::string_view bytes, std::string_view password, std::size_t longest = longestQuote);

} // namespace SimLog
