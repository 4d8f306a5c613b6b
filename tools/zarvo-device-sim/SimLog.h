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

// Bytes from the network, made fit to print by the one rule of every
// program of the project (PasswordMask of zarvo/Log.h): the password, and
// any run of 4 or more of its bytes (a line cut in two by a slow client
// carries such pieces), as "***"; every byte that is not printable ASCII,
// and the backslash, as \xHH; at most `longest` bytes shown, a longer text
// ending in "… (N bytes)".
std::string printable(std::string_view bytes, std::string_view password, std::size_t longest = longestQuote);

} // namespace SimLog
