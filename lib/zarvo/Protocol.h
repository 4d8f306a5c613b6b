#pragma once
// The device's protocol: the request lines the client sends and the meaning of
// the replies it gets back. Bytes in, bytes out; no sockets, no widgets.
//
// A reply has two readings. parseReply() is the window's specified reading
// (ReplyChanges): counter texts as they came, the output and input values
// by the window's integer conversion (toInteger), a value that does not
// convert a failure that changes nothing. The strict reading of zarvo-ctl
// and the bridge (Values, in Exchange) takes only unsigned decimal counters
// that fit 64 bits and the bits as 0 to 3, and a reply with any other value
// is unreadable as a whole. HACKING.md has a table of where they differ.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class Request {
    SwitchOutput, // channel and state apply
    ReadOutputs,
    ReadInputs,
    ReadCounter, // channel applies
    ReadBothCounters,
    ClearCounter, // channel applies
    ClearBothCounters,
};

// prefix + password (verbatim, byte for byte) + suffix; no terminator.
// A channel other than 0 means channel 1.
std::string requestLine(Request kind, std::string_view password, int channel = 0, bool on = false);
// The same line, appended to `out` (a buffer the caller keeps, so that a
// program that sends many needs no allocation for each).
void appendRequestLine(std::string& out, Request kind, std::string_view password, int channel = 0, bool on = false);

// What a reply sets; fields it does not touch stay empty.
struct ReplyChanges {
    std::optional<bool> output0, output1, input0, input1;
    std::optional<std::string> counter0, counter1; // as shown: up to the first NUL byte
    bool operator==(const ReplyChanges&) const = default;
};

// What a reply answers, told by its first byte and, for a counter reply, by
// its eighth: the request whose answer it is.
enum class ReplyKind { Outputs, Inputs, Counter0, Counter1, Counters, Other };

// The kind of reply that answers a request: a switch is answered with the
// outputs, a clear with the counter or counters it cleared.
ReplyKind answerKind(Request kind, int channel = 0);

// One reply as the device sent it.
struct Reply {
    ReplyKind kind = ReplyKind::Other;
    ReplyChanges changes;
    // The device sent something that cannot be shown: a value that does
    // not convert (its reply then changes nothing), or a piece too long to
    // be a reply. The message quotes the device's bytes escaped and cut.
    std::optional<std::string> failure;
    std::string bytes; // as received, its terminator last
};

// One reply, its terminator as its last byte, by the window's specified
// reading; its kind is the same for both readings.
Reply parseReply(std::string_view reply);

// These bytes, not yet ended, can be the beginning of a reply of a kind:
// its first byte is "o", "i" or "c", and a counter reply's eighth is 0, 1
// or ";". A prompt such as "OK>" or "Welcome" cannot; "inp" or "c" can.
bool mayBeginReply(std::string_view bytes);

// What replies set when applied one after the other: a later one wins.
ReplyChanges combined(const std::vector<Reply>& replies);
