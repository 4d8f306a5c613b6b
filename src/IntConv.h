#pragma once
// The one integer conversion of this program: used for the port, the polling
// interval and the values in the device's replies.

#include <cstdint>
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

// The message a rejected text produces, e.g. "'12a' is not a valid integer value".
std::string conversionMessage(std::string_view text);
