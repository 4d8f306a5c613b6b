#include "zarvo/Protocol.h"

#include "zarvo/Escape.h"
#include "zarvo/IntConv.h"

#include <algorithm>
#include <cstdint>

std::string requestLine(Request kind, std::string_view password, int channel, bool on)
{
    std::string line;
    appendRequestLine(line, kind, password, channel, on);
    return line;
}

void appendRequestLine(std::string& out, Request kind, std::string_view password, int channel, bool on)
{
    const bool one = channel != 0;
    std::string_view prefix;
    std::string_view suffix = "&";
    switch (kind) {
    case Request::SwitchOutput:
        prefix = one ? "GET /outputaccess1?PW=" : "GET /outputaccess0?PW=";
        suffix = on ? "&State=ON&" : "&State=OFF&";
        break;
    case Request::ReadOutputs: prefix = "GET /output?PW="; break;
    case Request::ReadInputs: prefix = "GET /input?PW="; break;
    case Request::ReadCounter: prefix = one ? "GET /counter1?PW=" : "GET /counter0?PW="; break;
    case Request::ReadBothCounters: prefix = "GET /counter?PW="; break;
    case Request::ClearCounter: prefix = one ? "GET /counterclear1?PW=" : "GET /counterclear0?PW="; break;
    case Request::ClearBothCounters: prefix = "GET /counterclear?PW="; break;
    }
    out.append(prefix).append(password).append(suffix);
}

// A switch or clear shares its kind with the matching read, so the kind alone cannot tell which of
// the two a reply answers.
ReplyKind answerKind(Request kind, int channel)
{
    switch (kind) {
    case Request::SwitchOutput:
    case Request::ReadOutputs: return ReplyKind::Outputs;
    case Request::ReadInputs: return ReplyKind::Inputs;
    case Request::ReadCounter:
    case Request::ClearCounter: return channel != 0 ? ReplyKind::Counter1 : ReplyKind::Counter0;
    case Request::ReadBothCounters:
    case Request::ClearBothCounters: return ReplyKind::Counters;
    }
    return ReplyKind::Other;
}

namespace {

// Text operations with 1-based positions, as the reply layouts are described.
// They clamp instead of failing, so no byte outside the chunk is ever read.

std::size_t find(std::string_view s, char c)
{
    // 0 means not found, which the callers pass on in their arithmetic: dropThrough then removes
    // nothing, and a count of 0 - 1 makes copy return nothing.
    const auto at = s.find(c);
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string_view copy(std::string_view s, long start, long count)
{
    const long n = static_cast<long>(s.size());
    if (start < 1) start = 1;
    if (s.empty() || start > n || count < 0) return {};
    // From start on, n - start + 1 bytes are left, and a larger count is cut to that.
    return s.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(std::min(count, n - start + 1)));
}

std::string_view dropThrough(std::string_view s, std::size_t position)
{
    // delete(s, 1, position): nothing when position is 0.
    return s.substr(std::min(position, s.size()));
}

std::string upToNul(std::string_view text)
{
    return std::string(text.substr(0, text.find('\0')));
}

// Output and input replies: "x" ... ";" value terminator. The value is
// converted before anything is set, so a rejected one leaves both boxes.
void parseBits(std::string_view s, std::optional<bool>& bit0, std::optional<bool>& bit1, Reply& out)
{
    const long n = static_cast<long>(s.size());
    const long p = static_cast<long>(find(s, ';'));
    // For "o;3\n", n is 4 and p is 2, so one byte from position 3 is taken: "3". Without a
    // semicolon the text starts with the reply's own letter, which the conversion rejects.
    const std::string_view text = copy(s, p + 1, n - p - 1);
    const std::optional<std::int32_t> value = integerFrom(text);
    if (!value) {
        out.failure = conversionMessage(escaped(upToNul(text)));
        return;
    }
    // Only the two low bits count: 5 sets bit0 and clears bit1. The cast makes the bits of a
    // negative value well defined, so -1 sets both.
    bit0 = (static_cast<std::uint32_t>(*value) & 1u) != 0;
    bit1 = (static_cast<std::uint32_t>(*value) & 2u) != 0;
}

void parseCounters(std::string_view s, Reply& out)
{
    const long n = static_cast<long>(s.size());
    // The eighth byte, right after a word like "counter", tells the layouts apart. In a shorter
    // reply it is empty and matches none, so kind and changes stay as they were.
    const std::string_view index = copy(s, 8, 1);
    ReplyChanges& c = out.changes;
    if (index == "0") {
        out.kind = ReplyKind::Counter0;
        // In "counter0;12\n" the value starts at position 10, and n - 10 = 2 bytes leave out the
        // terminator.
        c.counter0 = upToNul(copy(s, 10, n - 10));
    } else if (index == "1") {
        out.kind = ReplyKind::Counter1;
        c.counter1 = upToNul(copy(s, 10, n - 10));
    } else if (index == ";") {
        out.kind = ReplyKind::Counters;
        // Each step eats through one semicolon: "counter;5;7\n" becomes "5;7\n", which yields "5",
        // then "7\n", which yields "7".
        s = dropThrough(s, find(s, ';'));
        c.counter0 = upToNul(copy(s, 1, static_cast<long>(find(s, ';')) - 1));
        s = dropThrough(s, find(s, ';'));
        c.counter1 = upToNul(copy(s, 1, static_cast<long>(s.size()) - 1));
    }
}

} // namespace

Reply parseReply(std::string_view s)
{
    Reply reply;
    reply.bytes.assign(s);
    if (s.empty()) return reply;
    switch (s.front()) {
    case 'o':
        reply.kind = ReplyKind::Outputs;
        parseBits(s, reply.changes.output0, reply.changes.output1, reply);
        break;
    case 'i':
        reply.kind = ReplyKind::Inputs;
        parseBits(s, reply.changes.input0, reply.changes.input1, reply);
        break;
    case 'c': parseCounters(s, reply); break;
    default: break;
    }
    return reply;
}

bool mayBeginReply(std::string_view bytes)
{
    if (bytes.empty()) return true;
    switch (bytes.front()) {
    case 'o':
    case 'i': return true;
    case 'c': return bytes.size() < 8 || bytes[7] == '0' || bytes[7] == '1' || bytes[7] == ';';
    default: return false;
    }
}

ReplyChanges combined(const std::vector<Reply>& replies)
{
    ReplyChanges all;
    const auto over = [](auto& to, const auto& from) {
        // Tests whether the field is present, not its value, so a later "off" replaces an earlier
        // "on", while a reply without the field leaves the earlier one standing.
        if (from) to = from;
    };
    for (const Reply& r : replies) {
        over(all.output0, r.changes.output0);
        over(all.output1, r.changes.output1);
        over(all.input0, r.changes.input0);
        over(all.input1, r.changes.input1);
        over(all.counter0, r.changes.counter0);
        over(all.counter1, r.changes.counter1);
    }
    return all;
}
