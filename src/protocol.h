#pragma once
// The device's protocol: the request lines the client sends and the meaning of
// the replies it gets back. Bytes in, bytes out; no sockets, no widgets.

#include <optional>
#include <string>
#include <string_view>

enum class Request {
    SwitchOutput,      // channel and state apply
    ReadOutputs,
    ReadInputs,
    ReadCounter,       // channel applies
    ReadBothCounters,
    ClearCounter,      // channel applies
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

// One chunk as read from the connection. Its last byte is a terminator. A
// device that ends its replies with NUL may have several run together in one
// read; a NUL before the last byte therefore splits the chunk into replies
// that are applied one after the other.
ReplyChanges parseChunk(std::string_view chunk);

// The replies of one connection, read after read. A device that ends its
// replies with NUL shows it by a NUL inside a chunk; when such a chunk ends
// without one, its last reply has been cut by the read and the rest is on
// its way. That piece waits for the next read instead of being judged alone,
// which would show a cut counter text ("counter0;12" of "counter0;1234") or
// read the rest of it as a reply of its own kind. Every other chunk is
// handled by parseChunk as it is.
class ReplyStream {
public:
    ReplyChanges take(std::string_view chunk);
    void clear() { m_partial.clear(); }

    // Longer than any reply: a piece this long is not waited for.
    static constexpr std::size_t longestReply = 64;

private:
    std::string m_partial;
};
