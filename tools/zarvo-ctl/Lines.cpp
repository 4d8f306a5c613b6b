/*
 * Turns readings into lines of output: plain text, JSON or CSV, plus lines for events and
 * failures. One table of fields drives the readings in every format, so their names and order
 * agree everywhere. A reading that is absent is left out of text and JSON but keeps an empty cell
 * in CSV, where columns must line up.
 */
#include "Lines.h"
#include <cstdio>
#include <ctime>

namespace Ctl {

namespace {

// Exactly one of the two member pointers is set in each row. The null one must not be applied to a
// Values, so users test the pointer before the optional it leads to.
struct Field {
    const char* name;
    std::optional<bool> Values::*bit;
    std::optional<std::uint64_t> Values::*count;
};

// The order here is the column order of the CSV header and rows. A new entry also widens the event
// rows, which take their comma count from this table.
constexpr Field fields[] = {
    {"output0", &Values::output0, nullptr},
    {"output1", &Values::output1, nullptr},
    {"input0", &Values::input0, nullptr},
    {"input1", &Values::input1, nullptr},
    {"counter0", nullptr, &Values::counter0},
    {"counter1", nullptr, &Values::counter1},
};

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::string line(const Values& values, Format format, std::string_view time)
{
    const bool json = format == Format::Json;
    std::string out;
    out.reserve(128);
    if (json) out += '{';
    bool first = true;
    const auto key = [&](std::string_view name) {
        if (json)
            out.append(first ? "\"" : ",\"").append(name).append("\":");
        else
            out.append(first ? "" : " ").append(name).append("=");
        first = false;
    };
    if (!time.empty()) {
        if (json) {
            key("time");
            out.append("\"").append(time).append("\"");
        } else {
            out.append(time);
            // In text the time stands without a name, so the first field after it still needs its
            // space.
            first = false;
        }
    }
    for (const Field& f : fields) {
        // This tests whether the reading is present, not its value, so false and a count of 0 are
        // still printed.
        if (f.bit && values.*f.bit) {
            key(f.name);
            out += json ? (*(values.*f.bit) ? "true" : "false") : (*(values.*f.bit) ? "1" : "0");
        } else if (f.count && values.*f.count) {
            key(f.name);
            out += std::to_string(*(values.*f.count));
        }
    }
    if (json) out += '}';
    out += '\n';
    return out;
}

std::string csvHeader()
{
    std::string out = "time";
    for (const Field& f : fields) out.append(",").append(f.name);
    out += ",event\n";
    return out;
}

std::string csvRow(const Values& values, std::string_view time)
{
    std::string out(time);
    for (const Field& f : fields) {
        out += ',';
        if (f.bit && values.*f.bit)
            out += *(values.*f.bit) ? '1' : '0';
        else if (f.count && values.*f.count)
            out += std::to_string(*(values.*f.count));
    }
    // The last comma opens the event column, which stays empty in a row of readings.
    out += ",\n";
    return out;
}

std::string eventLine(Format format, std::string_view time, std::string_view event, std::string_view why)
{
    if (format == Format::Csv)
        return std::string(time) + std::string(std::size(fields), ',') + "," + std::string(event) + "\n";
    std::string out = "{\"time\":\"" + std::string(time) + "\",\"event\":\"" + std::string(event) + "\"";
    if (!why.empty()) out += ",\"error\":" + jsonString(why);
    return out + "}\n";
}

std::string failureLine(std::string_view message, int code)
{
    return "{\"error\":" + jsonString(message) + ",\"exit\":" + std::to_string(code) + "}\n";
}

std::string utcNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The division cuts rather than rounds, so 999999999 ns gives .999 and never a fourth digit.
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

} // namespace Ctl
