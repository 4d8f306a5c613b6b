#pragma once
// What zarvo-ctl has read of the device: the values of its answers.

#include "zarvo/Protocol.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace Ctl {

// What is known of the device; a line shows the fields that are set.
struct Readings {
    std::optional<bool> output0, output1, input0, input1;
    std::optional<std::uint64_t> counter0, counter1;
    bool operator==(const Readings&) const = default;
};

// Takes the fields of an answer into `readings`. Counters must be decimal
// numbers; otherwise throws Failure(NotAsAsked), quoting the text escaped,
// with `password` masked.
void take(const Reply& answer, Readings& readings, std::string_view password);

} // namespace Ctl
