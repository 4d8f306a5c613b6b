// Any bytes into toInteger, checked against a second implementation of the
// same rules written differently: digits are counted and compared as text
// instead of being accumulated with overflow checks. Any disagreement, in the
// value or in the message of the rejection, traps.

#include "zarvo/IntConv.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint32_t hexValue(char c)
{
    if (isDecimalDigit(c)) return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
    return static_cast<std::uint32_t>(c - 'A' + 10);
}

std::string_view withoutLeadingZeros(std::string_view digits)
{
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// Hex digits after the prefix: at least one, all of them hex, and at most
// eight once leading zeros are gone, which is exactly "fits in 32 bits".
std::optional<std::int32_t> referenceHex(std::string_view digits)
{
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!isHexDigit(c)) return std::nullopt;
    const std::string_view significant = withoutLeadingZeros(digits);
    if (significant.size() > 8) return std::nullopt;
    std::uint32_t bits = 0;
    for (char c : significant) bits = (bits << 4) | hexValue(c);
    return static_cast<std::int32_t>(bits);
}

// Sign and decimal digits; the range is checked by comparing the digit text
// with the extremes, so no arithmetic can overflow before the check.
std::optional<std::int32_t> referenceDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!isDecimalDigit(c)) return std::nullopt;
    const std::string_view significant = withoutLeadingZeros(text);
    const std::string_view extreme = negative ? "2147483648" : "2147483647";
    if (significant.size() > extreme.size()) return std::nullopt;
    if (significant.size() == extreme.size() && significant > extreme) return std::nullopt;
    std::int64_t magnitude = 0;
    for (char c : significant) magnitude = magnitude * 10 + (c - '0');
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::int32_t> referenceValue(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    const std::string_view rest = text.substr(i);
    // "0x" before the one-character prefixes and before decimal, so that
    // "0x1" is hex and not a decimal zero followed by junk.
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) return referenceHex(rest.substr(2));
    if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) return referenceHex(rest.substr(1));
    return referenceDecimal(rest);
}

std::string_view upToFirstNul(std::string_view text)
{
    std::size_t n = 0;
    while (n < text.size() && text[n] != '\0') ++n;
    return text.substr(0, n);
}

std::string referenceMessage(std::string_view text)
{
    std::string message = "'";
    message.append(upToFirstNul(text));
    message.append("' is not a valid integer value");
    return message;
}

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = referenceValue(upToFirstNul(text));

    std::optional<std::int32_t> got;
    std::optional<std::string> message;
    try {
        got = toInteger(text);
    } catch (const ConversionError& e) {
        message = e.what();
    }
    // Anything other than ConversionError escapes and counts as a crash.

    check(got.has_value() != message.has_value());
    check(got == expected);
    if (message) check(*message == referenceMessage(text));
    // The message the library offers on its own must be the one it throws.
    check(conversionMessage(text) == referenceMessage(text));
    return 0;
}
