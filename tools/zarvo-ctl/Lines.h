#pragma once
// The lines zarvo-ctl prints: the values the device's answers carry, as
// text, JSON or CSV, the events and failures of --json and --csv, the time stamps of watch.

#include "Options.h"
#include "zarvo/Exchange.h"

#include <string>
#include <string_view>

namespace Ctl {

// "output0=1 output1=0" or {"output0":true,"output1":false}, a time first
// when given; one line, with its "\n".
std::string line(const Values& values, Format format, std::string_view time = {});

// watch --csv: every column always, empty cells for the groups not watched,
// and the event column last.
std::string csvHeader();
std::string csvRow(const Values& values, std::string_view time);

// A watch's link event ("lost", "connected") as a row of --json or --csv;
// `why` goes into the JSON line only.
std::string eventLine(Format format, std::string_view time, std::string_view event, std::string_view why = {});

// {"error":"...","exit":N}: a failure for a script that reads --json.
std::string failureLine(std::string_view message, int code);

// Now, in UTC: "2026-12-18T14:03:07.123Z".
std::string utcNow();

} // namespace Ctl
