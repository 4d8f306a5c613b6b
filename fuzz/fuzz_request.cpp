// Any bytes into requestLine: the first byte picks the request and the state,
// the next four (when there are that many) the channel as any int, the rest is
// the password. The line must be the request's own prefix, the password byte
// for byte, and the request's own suffix, with nothing else around them.

#include "zarvo/Protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Line {
    std::string_view prefix, suffix;
};

// The twelve request lines the device knows, written out one by one so that a
// mix-up of channel, state or kind in the library shows up as a mismatch.
Line expectedLine(Request kind, bool channelOne, bool on)
{
    switch (kind) {
    case Request::SwitchOutput:
        if (channelOne)
            return on ? Line{"GET /outputaccess1?PW=", "&State=ON&"} : Line{"GET /outputaccess1?PW=", "&State=OFF&"};
        return on ? Line{"GET /outputaccess0?PW=", "&State=ON&"} : Line{"GET /outputaccess0?PW=", "&State=OFF&"};
    case Request::ReadOutputs: return {"GET /output?PW=", "&"};
    case Request::ReadInputs: return {"GET /input?PW=", "&"};
    case Request::ReadCounter: return channelOne ? Line{"GET /counter1?PW=", "&"} : Line{"GET /counter0?PW=", "&"};
    case Request::ReadBothCounters: return {"GET /counter?PW=", "&"};
    case Request::ClearCounter:
        return channelOne ? Line{"GET /counterclear1?PW=", "&"} : Line{"GET /counterclear0?PW=", "&"};
    case Request::ClearBothCounters: return {"GET /counterclear?PW=", "&"};
    }
    __builtin_trap(); // the selector only ever produces the kinds above
}

constexpr Request kinds[] = {
    Request::SwitchOutput,
    Request::ReadOutputs,
    Request::ReadInputs,
    Request::ReadCounter,
    Request::ReadBothCounters,
    Request::ClearCounter,
    Request::ClearBothCounters,
};

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const Request kind = kinds[selector % 7];
    const bool on = (selector / 7) % 2 != 0;
    data += 1;
    size -= 1;

    // Any int, not just 0 and 1: every channel other than 0 must mean 1.
    std::int32_t channel = 0;
    if (size >= sizeof channel) {
        std::memcpy(&channel, data, sizeof channel);
        data += sizeof channel;
        size -= sizeof channel;
    }
    const std::string_view password(reinterpret_cast<const char*>(data), size);

    const std::string line = requestLine(kind, password, channel, on);
    const Line want = expectedLine(kind, channel != 0, on);
    check(line.size() == want.prefix.size() + password.size() + want.suffix.size());
    const std::string_view got(line);
    check(got.substr(0, want.prefix.size()) == want.prefix);
    check(got.substr(want.prefix.size(), password.size()) == password);
    check(got.substr(want.prefix.size() + password.size()) == want.suffix);
    return 0;
}
