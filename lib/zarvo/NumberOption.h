#pragma once
// A whole-number option of a command line or the environment (a port, a
// timeout, a count), read and refused alike by every program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Decimal digits only, from `minimum` to `maximum`: a blank, a sign or a
// unit (" 8", "+8", "1s") is a script's mistake, not a choice.
std::optional<std::uint64_t> numberOption(std::string_view text, std::uint64_t minimum, std::uint64_t maximum);

// "NAME wants a whole number from MIN to MAX, not 'TEXT'", the text escaped.
std::string numberWanted(std::string_view name, std::uint64_t minimum, std::uint64_t maximum, std::string_view text);
