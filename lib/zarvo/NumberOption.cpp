/*
 * Reads a whole-number option through the strict decimal parser, which enforces the maximum while
 * it reads, so that only the minimum is left to check, and words the refusal of a bad one.
 */
#include "zarvo/NumberOption.h"

#include "zarvo/Escape.h"
#include "zarvo/IntConv.h"

std::optional<std::uint64_t> numberOption(std::string_view text, std::uint64_t minimum, std::uint64_t maximum)
{
    const auto value = decimalFrom(text, maximum);
    if (!value || *value < minimum) return std::nullopt;
    return value;
}

std::string numberWanted(std::string_view name, std::uint64_t minimum, std::uint64_t maximum, std::string_view text)
{
    return std::string(name) + " wants a whole number from " + std::to_string(minimum) + " to "
        + std::to_string(maximum) + ", not '" + escaped(text) + "'";
}
