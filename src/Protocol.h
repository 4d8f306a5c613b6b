#pragma once
// The device's protocol: the request lines the client sends and the meaning of
// the replies it gets back. Bytes in, bytes out; no sockets, no widgets.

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

// What a reply asks the window to change; fields a reply does not touch stay empty.
struct ReplyChanges {
    std::optional<bool> output0, output1, input0, input1;
    std::optional<std::string> counter0, counter1; // as shown: up to the first NUL byte
    // Set when a reply's value was rejected: the message of the first such failure.
    // The changes above still hold everything the other replies of the chunk asked for.
    std::optional<std::string> failure;
};

// One reply, its terminator as its last byte: what it changes. A value that
// does not convert changes nothing of it and sets the failure instead.
ReplyChanges parseReply(std::string_view reply);

// Several replies applied one after the other: a later one wins, the first
// failure is kept, and a failing reply does not stop the others.
ReplyChanges parseReplies(const std::vector<std::string_view>& replies);

// One read standing alone: split after each terminator as ReplyFramer does,
// and whatever follows the last one taken as one more reply.
ReplyChanges parseChunk(std::string_view chunk);

// Cuts what one connection delivers, read after read, into replies.
//
// NUL, LF and CR each end a reply, and CR LF counts as one end: devices
// differ in which they send, and a fast one runs several replies together
// in one read. A read may also end inside a reply ("counter0;12" of
// "counter0;1234"); judged alone, that piece would show a wrong value as if
// it were right. So a piece without its end waits for the rest, but only
// briefly and only while it is short enough to be a reply: a device with
// some other terminator then still works, handled as the piece stands.
class ReplyFramer {
public:
    // The replies this read completes, each ending in exactly one
    // terminator byte (a CR LF gives its CR). The views hold until the
    // next call.
    const std::vector<std::string_view>& take(std::string_view chunk);

    // A piece waits for the rest of its reply.
    bool waiting() const { return !m_waiting.empty(); }
    // The piece that waits now began with the latest read, so its wait starts now.
    bool waitBegan() const { return m_waitBegan; }
    // Its wait is over: the piece as it stands, to be taken as one reply.
    std::string takeWaiting();
    // The connection has gone: nothing carries over to the next one.
    void clear();

    static constexpr std::size_t longestReply = 64;
    static constexpr int longestWaitMs = 100;

private:
    std::vector<std::string_view> m_replies;
    std::string m_waiting;
    std::string m_joined; // the waiting piece and the read that continues it
    bool m_waitBegan = false;
};
