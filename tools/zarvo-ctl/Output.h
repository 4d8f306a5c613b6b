#pragma once
// What zarvo-ctl prints: the device's state as text, JSON or CSV lines, the
// time stamps of watch, and device bytes made safe for a terminal.

#include "Options.h"
#include "Protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ctl {

// What is known of the device; a line shows the fields that are set.
struct State {
    std::optional<bool> output0, output1, input0, input1;
    std::optional<std::uint64_t> counter0, counter1;
    bool operator==(const State&) const = default;
};

// Which replies a request waits for: the fields a reply sets tell its kind.
bool answers(const ReplyChanges& changes, Target target);

// Takes the fields of `target` from a reply of that kind into `state`.
// Counters must be decimal numbers; otherwise throws Failure(NotAsAsked),
// quoting the text with `password` masked.
void take(const ReplyChanges& changes, Target target, State& state, std::string_view password);

// "output0=1 output1=0" or {"output0":true,"output1":false}, a time first
// when given; one line, with its "\n".
std::string line(const State& state, Format format, std::string_view time = {});

// watch --csv: every column always, empty cells for the groups not watched.
std::string csvHeader();
std::string csvRow(const State& state, std::string_view time);

// Now, in UTC: "2026-12-18T14:03:07.123Z".
std::string utcNow();

// Bytes from the device as a terminal may show them: printable ASCII as it
// is, everything else (terminators too) as \xHH, and the password, should a
// device ever send it back, as ***.
std::string shown(std::string_view deviceText, std::string_view password);

} // namespace ctl
