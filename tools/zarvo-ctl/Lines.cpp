#include "Output.h"

#include "zarvo/Escape.h"
#include "Failure.h"
#include "zarvo/IntConv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Ctl {

namespace {

std::uint64_t counter(const std::optional<std::string>& text, const char* name, std::string_view password)
{
    const auto value = text ? decimalFrom(*text) : std::nullopt;
    if (!value)
        throw Failure(NotAsAsked,
            std::string("the device's ") + name + " is not a number: '" + escaped(text.value_or(""), password) + "'");
    return *value;
}

struct Field {
    const char* name;
    std::optional<bool> State::*bit;
    std::optional<std::uint64_t> State::*count;
};

constexpr Field fields[] = {
    {"output0", &State::output0, nullptr},
    {"output1", &State::output1, nullptr},
    {"input0", &State::input0, nullptr},
    {"input1", &State::input1, nullptr},
    {"counter0", nullptr, &State::counter0},
    {"counter1", nullptr, &State::counter1},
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

[[noreturn]] void writeFailed(int error)
{
    throw Failure(WriteFailed, std::string("could not write the output: ") + std::strerror(error));
}

} // namespace

void take(const Reply& answer, State& state, std::string_view password)
{
    const ReplyChanges& c = answer.changes;
    switch (answer.kind) {
    case ReplyKind::Outputs:
        state.output0 = c.output0;
        state.output1 = c.output1;
        break;
    case ReplyKind::Inputs:
        state.input0 = c.input0;
        state.input1 = c.input1;
        break;
    case ReplyKind::Counter0: state.counter0 = counter(c.counter0, "counter0", password); break;
    case ReplyKind::Counter1: state.counter1 = counter(c.counter1, "counter1", password); break;
    case ReplyKind::Counters:
        state.counter0 = counter(c.counter0, "counter0", password);
        state.counter1 = counter(c.counter1, "counter1", password);
        break;
    case ReplyKind::Other: break;
    }
}

std::string line(const State& state, Format format, std::string_view time)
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
            first = false;
        }
    }
    for (const Field& f : fields) {
        if (f.bit && state.*f.bit) {
            key(f.name);
            out += json ? (*(state.*f.bit) ? "true" : "false") : (*(state.*f.bit) ? "1" : "0");
        } else if (f.count && state.*f.count) {
            key(f.name);
            out += std::to_string(*(state.*f.count));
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

std::string csvRow(const State& state, std::string_view time)
{
    std::string out(time);
    for (const Field& f : fields) {
        out += ',';
        if (f.bit && state.*f.bit)
            out += *(state.*f.bit) ? '1' : '0';
        else if (f.count && state.*f.count)
            out += std::to_string(*(state.*f.count));
    }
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
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

void print(std::string_view text, bool flush)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) writeFailed(errno);
    if (flush && std::fflush(stdout) != 0) writeFailed(errno);
}

void flushOutput()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) writeFailed(errno ? errno : EIO);
}

} // namespace Ctl
