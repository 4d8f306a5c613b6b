// Any bytes into the reply reader, as if two reads from the device had
// returned them (cut where the first byte says), then a long quiet.
//
// Besides "no crash", every run checks:
//  - each counter text has no NUL byte and occurs in the input as it is;
//  - a failure is reported only if some reply of the chunk starts with 'o' or
//    'i', the only replies that carry a value to convert;
//  - the whole result equals what a plain reading of the reply layouts gives
//    (below), reply by reply, wherever the chunk is cut; what follows the
//    last end (NUL, LF, CR) is one more reply only when its last byte is
//    none that a reply holds, and a piece longer than 64 bytes is a
//    failure instead.
// Any violation traps, so libFuzzer keeps the input.
//
// The reply layouts, 1-based, n the reply's length, byte n its terminator:
//   output  "o" ... ";" value terminator
//   input   "i" ... ";" value terminator
//   counter "c" ... byte 8 "0" or "1", byte 9 separator, bytes 10..n-1 the text
//   both    "c" ... byte 8 ";", counter 0 text, ";", counter 1 text, terminator
//           (the texts are counted from the reply's first ";")
// Counter texts are shown up to their first NUL. A reply too short for its
// layout gets empty fields, never bytes from outside the reply.

#include "zarvo/Escape.h"
#include "zarvo/IntConv.h"
#include "zarvo/Protocol.h"
#include "zarvo/ReplyReader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

std::string shownText(std::string_view text)
{
    std::string shown;
    for (char c : text) {
        if (c == '\0') break;
        shown.push_back(c);
    }
    return shown;
}

// bytes [first, last] of r, 1-based and inclusive, clipped to the reply.
std::string_view bytesOf(std::string_view r, std::size_t first, std::size_t last)
{
    if (first < 1 || last > r.size() || first > last) return {};
    return r.substr(first - 1, last - first + 1);
}

// The text between the first ';' and the terminator. Without a ';' the value
// runs from the reply's first byte, which can never convert as it is the
// reply's letter; a ';' that is itself the terminator leaves an empty value.
std::string_view valueText(std::string_view r)
{
    const std::size_t n = r.size();
    for (std::size_t i = 1; i <= n; ++i)
        if (r[i - 1] == ';') return bytesOf(r, i + 1, n - 1);
    return bytesOf(r, 1, n - 1);
}

// The integer conversion itself is not re-implemented here: fuzz_intconv
// holds toInteger to its own reference, so this one may rely on it.
void referenceBits(
    std::string_view r, std::optional<bool>& bit0, std::optional<bool>& bit1, std::optional<std::string>& failure)
{
    try {
        const auto bits = static_cast<std::uint32_t>(toInteger(valueText(r)));
        bit0 = (bits & 1u) != 0;
        bit1 = (bits & 2u) != 0;
    } catch (const ConversionError&) {
        const std::string_view text = valueText(r);
        if (!failure) failure = conversionMessage(escaped(text.substr(0, text.find('\0'))));
    }
}

bool isEnd(char c)
{
    return c == '\0' || c == '\n' || c == '\r';
}

// What a reply may hold before its end: letters, digits, ";", a sign, "$",
// and the ",", "." and blank of a counter text.
bool belongs(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ';' || c == '+'
        || c == '-' || c == '$' || c == ',' || c == '.' || c == ' ';
}

void referenceCounters(std::string_view r, ReplyChanges& out)
{
    const std::size_t n = r.size();
    if (n < 8) return;
    const char index = r[7];
    if (index == '0') {
        out.counter0 = shownText(bytesOf(r, 10, n - 1));
    } else if (index == '1') {
        out.counter1 = shownText(bytesOf(r, 10, n - 1));
    } else if (index == ';') {
        // Counter 0 runs from right after the reply's first ';' (byte 8, or
        // earlier when the name holds one) up to the next ';'; counter 1 from
        // there to the terminator. Without that ';' all of it is counter 1's.
        const std::size_t from = r.find(';') + 2;
        std::size_t semi = 0;
        for (std::size_t i = from; i <= n && semi == 0; ++i)
            if (r[i - 1] == ';') semi = i;
        if (semi != 0) {
            out.counter0 = shownText(bytesOf(r, from, semi - 1));
            out.counter1 = shownText(bytesOf(r, semi + 1, n - 1));
        } else {
            out.counter0 = std::string();
            out.counter1 = shownText(bytesOf(r, from, n - 1));
        }
    }
}

struct Reference {
    ReplyChanges changes;
    std::optional<std::string> failure;
};

void referenceReply(std::string_view r, Reference& ref)
{
    ReplyChanges& out = ref.changes;
    std::optional<std::string>& failure = ref.failure;
    if (r.size() <= 1) return; // a lone terminator
    if (r.size() > 65 || (r.size() == 65 && !isEnd(r.back()))) {
        if (!failure) failure = "too long";
        return;
    }
    if (r[0] == 'o')
        referenceBits(r, out.output0, out.output1, failure);
    else if (r[0] == 'i')
        referenceBits(r, out.input0, out.input1, failure);
    else if (r[0] == 'c')
        referenceCounters(r, out);
}

// Every NUL, LF or CR ends a reply, the LF of a CR LF going with its CR;
// whatever follows the last end is one more reply. So an end that is the
// chunk's last byte is simply the last reply's terminator.
std::vector<std::string_view> replies(std::string_view chunk)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const char c = chunk[i];
        if (c == '\0' || c == '\n' || c == '\r') {
            pieces.push_back(chunk.substr(start, i + 1 - start));
            if (c == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < chunk.size()) pieces.push_back(chunk.substr(start));
    return pieces;
}

bool hasNul(const std::string& s)
{
    return s.find('\0') != std::string::npos;
}

void checkCounterText(const std::optional<std::string>& text, std::string_view input)
{
    if (!text) return;
    check(!hasNul(*text));
    check(input.find(*text) != std::string_view::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view chunk(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    const ReplyReader::Clock::time_point t0{};
    // Read twice: once ended by a quiet longer than any, once by the end of
    // the stream, which must take the same replies.
    std::vector<Reply> got, ended;
    for (bool quiet : {true, false}) {
        ReplyReader reader;
        std::vector<Reply>& out = quiet ? got : ended;
        out = reader.feed(chunk.substr(0, cut), t0);
        for (Reply& r : reader.feed(chunk.substr(cut), t0)) out.push_back(std::move(r));
        for (Reply& r : quiet ? reader.expire(t0 + std::chrono::seconds(2)) : reader.end()) out.push_back(std::move(r));
        check(!reader.waiting() || quiet);
    }
    check(combined(got) == combined(ended) && got.size() == ended.size());

    const ReplyChanges shown = combined(got);
    checkCounterText(shown.counter0, chunk);
    checkCounterText(shown.counter1, chunk);

    std::optional<std::string> failure;
    for (const Reply& r : got)
        if (r.failure && !failure) failure = *r.failure;

    std::vector<std::string_view> pieces = replies(chunk);
    if (!pieces.empty() && !isEnd(pieces.back().back()) && pieces.back().size() <= 64 && belongs(pieces.back().back()))
        pieces.pop_back(); // may still be cut: it waits
    else if (!pieces.empty() && !isEnd(pieces.back().back()) && pieces.back().size() <= 64) {
        // Taken after its quiet, its last byte is the device's terminator:
        // each part up to one of those is a reply.
        const std::string_view last = pieces.back();
        pieces.pop_back();
        std::size_t start = 0;
        for (std::size_t at = last.find(last.back()); at != std::string_view::npos;
             at = last.find(last.back(), start)) {
            pieces.push_back(last.substr(start, at + 1 - start));
            start = at + 1;
        }
    }
    Reference want;
    for (std::string_view piece : pieces) referenceReply(piece, want);
    check(shown == want.changes);
    check(failure.has_value() == want.failure.has_value());
    if (failure && *want.failure == "too long")
        check(failure->starts_with("the device sent more than"));
    else if (failure)
        check(*failure == *want.failure);
    return 0;
}
