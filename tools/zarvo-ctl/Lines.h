#pragma once
// What zarvo-ctl prints: the device's state as text, JSON or CSV lines, the
// events and failures of --json and --csv, the time stamps of watch, and the
// checked writes that carry them to standard output.

#include "Options.h"
#include "zarvo/Protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Ctl {

// What is known of the device; a line shows the fields that are set.
struct State {
    std::optional<bool> output0, output1, input0, input1;
    std::optional<std::uint64_t> counter0, counter1;
    bool operator==(const State&) const = default;
};

// Takes the fields of an answer into `state`. Counters must be decimal
// numbers; otherwise throws Failure(NotAsAsked), quoting the text escaped,
// with `password` masked.
void take(const Reply& answer, State& state, std::string_view password);

// "output0=1 output1=0" or {"output0":true,"output1":false}, a time first
// when given; one line, with its "\n".
std::string line(const State& state, Format format, std::string_view time = {});

// watch --csv: every column always, empty cells for the groups not watched,
// and the event column last.
std::string csvHeader();
std::string csvRow(const State& state, std::string_view time);

// A watch's link event ("lost", "connected") as a row of --json or --csv;
// `why` goes into the JSON line only.
std::string eventLine(Format format, std::string_view time, std::string_view event, std::string_view why = {});

// {"error":"...","exit":N}: a failure for a script that reads --json.
std::string failureLine(std::string_view message, int code);

// Now, in UTC: "2026-12-18T14:03:07.123Z".
std::string utcNow();

// Writes to standard output, and with `flush` hands it on at once (a log
// read while it grows, or a pipe, sees each line as it happens). Throws
// Failure(WriteFailed) when it cannot: a reader that has gone (EPIPE), a
// full disk (ENOSPC), a closed descriptor (EBADF).
void print(std::string_view text, bool flush = false);
// The last flush before the program ends, checked the same way.
void flushOutput();

} // namespace Ctl
