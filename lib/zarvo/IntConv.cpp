/*
 * Converts text to integers with parsers that report a rejection as nullopt; toInteger alone turns
 * it into an exception. The lenient path cuts the text at its first NUL, skips spaces and lets a
 * prefix choose hexadecimal or decimal. decimalFrom takes none of these steps and judges each byte
 * as it stands.
 */
#include "zarvo/IntConv.h"

#include <cstdint>
#include <optional>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits only, at least one, value at most 0xFFFFFFFF (leading zeros are fine).
std::optional<std::uint32_t> parseHex(std::string_view digits)
{
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
        // Checked after each digit, so value is at most 0xFFFFFFFF before the next step and times
        // 16 plus 15 stays well inside 64 bits, however long the text.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Optional sign, then decimal digits only, at least one, within the signed 32-bit range.
std::optional<std::int32_t> parseDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not. The
    // 64-bit magnitude holds either, and is negated before it is narrowed.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::int32_t> parse(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // A prefix settles the choice, with no second try as decimal: "0x" alone is rejected.
    // "$FFFFFFFF" gives -1, as the 32 bits are taken as signed.
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (text.starts_with(prefix)) {
            if (auto bits = parseHex(text.substr(prefix.size()))) return static_cast<std::int32_t>(*bits);
            return std::nullopt;
        }
    }
    return parseDecimal(text);
}

std::string_view upToNul(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

} // namespace

std::string conversionMessage(std::string_view text)
{
    const std::string_view quoted = upToNul(text);
    std::string message;
    message.reserve(quoted.size() + 32);
    message.append("'").append(quoted).append("' is not a valid integer value");
    return message;
}

std::optional<std::int32_t> integerFrom(std::string_view text)
{
    return parse(upToNul(text));
}

std::int32_t toInteger(std::string_view text)
{
    if (auto value = integerFrom(text)) return *value;
    throw ConversionError(conversionMessage(text));
}

std::optional<std::uint64_t> decimalFrom(std::string_view text, std::uint64_t maximum)
{
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test is value * 10 + digit <= maximum, rearranged so that nothing overflows. With
        // maximum 25 and value 2, digit 5 passes since (25 - 5) / 10 is 2, and 6 fails since 19 /
        // 10 is 1. The first half keeps maximum - digit from wrapping below zero.
        if (digit > maximum || value > (maximum - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
