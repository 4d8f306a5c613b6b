/*
 * Moves values from a reply into a State and writes a State out as a line. answers() has to say
 * yes for a target before take() is called with it, since take() reads the counters without
 * checking that they are there. The table `fields` fixes the order of the values for text, JSON
 * and CSV alike, so the header and the rows stay in step. Device text that is quoted in an error
 * goes through shown().
 */
#include "Output.h"

#include "Failure.h"

#include <cstdio>
#include <ctime>

namespace ctl {

namespace {

// Digits only: no sign, no space, not empty. Twenty digits are the length of the largest 64-bit
// value, so longer text is refused even if it starts with zeros.
std::optional<std::uint64_t> decimalCounter(std::string_view text)
{
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tests before multiplying, as the product could wrap around. After 1844674407370955161 a
        // digit 5 passes and gives the maximum 18446744073709551615; a digit 6 lowers the bound by
        // one and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t counter(const std::string& text, const char* name, std::string_view password)
{
    const auto value = decimalCounter(text);
    if (!value)
        throw Failure(
            NotAsAsked, std::string("the device's ") + name + " is not a number: '" + shown(text, password) + "'");
    return *value;
}

// One printable value of State, reached by a pointer to member. One of `bit` and `count` is set in
// each row and the other is null.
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

} // namespace

bool answers(const ReplyChanges& c, Target target)
{
    switch (target) {
    case Target::Outputs: return c.output0 && c.output1;
    case Target::Inputs: return c.input0 && c.input1;
    // A reply with both counters belongs to Target::Counters, so a single counter demands that the
    // other is absent.
    case Target::Counter0: return c.counter0 && !c.counter1;
    case Target::Counter1: return c.counter1 && !c.counter0;
    case Target::Counters: return c.counter0 && c.counter1;
    }
    return false;
}

void take(const ReplyChanges& c, Target target, State& state, std::string_view password)
{
    switch (target) {
    case Target::Outputs:
        state.output0 = c.output0;
        state.output1 = c.output1;
        break;
    case Target::Inputs:
        state.input0 = c.input0;
        state.input1 = c.input1;
        break;
    case Target::Counter0: state.counter0 = counter(*c.counter0, "counter0", password); break;
    case Target::Counter1: state.counter1 = counter(*c.counter1, "counter1", password); break;
    case Target::Counters:
        state.counter0 = counter(*c.counter0, "counter0", password);
        // If this one throws, counter0 has already been stored.
        state.counter1 = counter(*c.counter1, "counter1", password);
        break;
    }
}

// Unset fields are left out, so an empty State gives "{}" or an empty line. The time and the names
// go into the JSON unescaped and must not need escaping.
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
            // In text the time stands bare, without "time="; clearing `first` puts the space
            // before the next field.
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
    out += '\n';
    return out;
}

// Each field adds its comma even when it is unset. With only the inputs known, as 1 and 0, the row
// is the time followed by ",,,1,0,,".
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
    out += '\n';
    return out;
}

std::string utcNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Writes over the terminator strftime left at text[n]. The division cuts and does not round:
    // 123,999,999 ns give ".123".
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

std::string shown(std::string_view text, std::string_view password)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        // Tried before escaping, so a password with unprintable bytes is masked too. An empty
        // password must be kept out: it would match everywhere and never move `i` forward.
        if (!password.empty() && text.substr(i, password.size()) == password) {
            out += "***";
            i += password.size();
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        // The backslash is escaped as well, so a \x0a in the result always stands for a byte and
        // not for four characters the device sent.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

} // namespace ctl
