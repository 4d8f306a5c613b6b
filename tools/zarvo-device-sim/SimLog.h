#pragma once
// Everything the simulator prints goes through here, so that each line is
// flushed at once (tests and people watch stdout live) and so that bytes that
// came from the network are shown safely.

#include <cstddef>
#include <string>
#include <string_view>

namespace SimLog {

// Writes one line to stdout and flushes it.
void line(std::string_view text);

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
