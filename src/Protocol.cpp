#include "Protocol.h"

#include "IntConv.h"

#include <algorithm>
#include <cstdint>

std::string requestLine(Request kind, std::string_view password, int channel, bool on)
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
    std::string line;
    line.reserve(prefix.size() + password.size() + suffix.size());
    line.append(prefix).append(password).append(suffix);
    return line;
}

namespace {

// Text operations with 1-based positions, as the reply layouts are described.
// They clamp instead of failing, so no byte outside the chunk is ever read.

std::size_t find(std::string_view s, char c)
{
    const auto at = s.find(c);
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string_view copy(std::string_view s, long start, long count)
{
    const long n = static_cast<long>(s.size());
    if (start < 1) start = 1;
    if (s.empty() || start > n || count < 0) return {};
    return s.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(std::min(count, n - start + 1)));
}

std::string_view dropThrough(std::string_view s, std::size_t position)
{
    // delete(s, 1, position): nothing when position is 0.
    return s.substr(std::min(position, s.size()));
}

std::string shown(std::string_view text)
{
    return std::string(text.substr(0, text.find('\0')));
}

// Output and input replies: "x" ... ";" value terminator.
void parseBits(std::string_view s, std::optional<bool>& bit0, std::optional<bool>& bit1)
{
    const long n = static_cast<long>(s.size());
    const long p = static_cast<long>(find(s, ';'));
    const auto value = static_cast<std::uint32_t>(toInteger(copy(s, p + 1, n - p - 1)));
    bit0 = (value & 1u) != 0;
    bit1 = (value & 2u) != 0;
}

void parseCounters(std::string_view s, ReplyChanges& out)
{
    const long n = static_cast<long>(s.size());
    const std::string_view index = copy(s, 8, 1);
    if (index == "0") {
        out.counter0 = shown(copy(s, 10, n - 10));
    } else if (index == "1") {
        out.counter1 = shown(copy(s, 10, n - 10));
    } else if (index == ";") {
        s = dropThrough(s, find(s, ';'));
        out.counter0 = shown(copy(s, 1, static_cast<long>(find(s, ';')) - 1));
        s = dropThrough(s, find(s, ';'));
        out.counter1 = shown(copy(s, 1, static_cast<long>(s.size()) - 1));
    }
}

// One reply; a rejected value throws before anything is changed.
void applyReply(std::string_view s, ReplyChanges& out)
{
    if (s.empty()) return;
    switch (s.front()) {
    // parseBits converts before it sets anything, so a rejected value
    // leaves both boxes as they were.
    case 'o': parseBits(s, out.output0, out.output1); break;
    case 'i': parseBits(s, out.input0, out.input1); break;
    case 'c': parseCounters(s, out); break;
    default: break;
    }
}

void applyGuarded(std::string_view reply, ReplyChanges& out)
{
    try {
        applyReply(reply, out);
    } catch (const ConversionError& e) {
        if (!out.failure) out.failure = e.what();
    }
}

constexpr std::string_view terminators("\0\n\r", 3);

} // namespace

ReplyChanges parseReply(std::string_view reply)
{
    ReplyChanges changes;
    applyGuarded(reply, changes);
    return changes;
}

ReplyChanges parseReplies(const std::vector<std::string_view>& replies)
{
    ReplyChanges changes;
    for (std::string_view reply : replies) applyGuarded(reply, changes);
    return changes;
}

ReplyChanges parseChunk(std::string_view chunk)
{
    ReplyFramer framer;
    ReplyChanges changes = parseReplies(framer.take(chunk));
    if (framer.waiting()) applyGuarded(framer.takeWaiting(), changes);
    return changes;
}

const std::vector<std::string_view>& ReplyFramer::take(std::string_view chunk)
{
    m_replies.clear();
    const bool continuing = !m_waiting.empty();
    if (continuing) {
        m_joined.assign(m_waiting).append(chunk);
        chunk = m_joined;
    }
    std::size_t start = 0;
    for (std::size_t end = chunk.find_first_of(terminators); end != std::string_view::npos;
         end = chunk.find_first_of(terminators, start)) {
        m_replies.push_back(chunk.substr(start, end + 1 - start));
        if (chunk[end] == '\r' && end + 1 < chunk.size() && chunk[end + 1] == '\n') ++end;
        start = end + 1;
    }
    std::string_view rest = chunk.substr(start);
    if (rest.size() > longestReply) {
        // Too long to be a reply cut short: taken as it stands, at once.
        m_replies.push_back(rest);
        rest = {};
    }
    m_waitBegan = !rest.empty() && (!continuing || start > 0);
    m_waiting.assign(rest);
    return m_replies;
}

std::string ReplyFramer::takeWaiting()
{
    std::string piece = std::move(m_waiting);
    m_waiting.clear();
    m_waitBegan = false;
    return piece;
}

void ReplyFramer::clear()
{
    m_waiting.clear();
    m_waitBegan = false;
}
