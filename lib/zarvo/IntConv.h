#pragma once
// The window's integer conversion (toInteger), used for its port and polling
// interval fields and for the output and input values it shows; and the
// strict decimal (decimalFrom) of our own programs, for the numbers of
// options and for every value of a reply as Exchange reads it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Accepts leading spaces, then either an optional sign and decimal digits that
// fit a signed 32-bit integer, or (without a sign) one of the prefixes "$",
// "x", "X", "0x", "0X" and hexadecimal digits whose value fits in 32 bits,
// taken as that bit pattern. Nothing may follow. The text ends at its first
// NUL byte. Anything else throws ConversionError quoting the text.
std::int32_t toInteger(std::string_view text);
// The same conversion, nullopt for a text it rejects.
std::optional<std::int32_t> integerFrom(std::string_view text);

// Strict decimal: one or more digits "0" to "9" and nothing else (no blank,
// no sign), at most `maximum`. For counts and for the numbers of options,
// where " 8" or "+8" is a mistake rather than a choice.
std::optional<std::uint64_t> decimalFrom(std::string_view text, std::uint64_t maximum = UINT64_MAX);

// The message a rejected text produces, e.g. "'12a' is not a valid integer value".
std::string conversionMessage(std::string_view text);
