#pragma once
// One config file, N bridges: shard K of N (K from 1, as test runners
// number shards) takes the devices whose stable id hash falls in it, so a
// device is polled by exactly one bridge however the file is ordered, and
// every bridge can tell, from the id alone, whether a command is its own.

#include "DeviceHash.h"

#include <charconv>
#include <string>
#include <string_view>

namespace ZarvoBridge {

struct Shard {
    int index = 0; // 1..count; 0: not sharded
    int count = 0;

    static constexpr int maxCount = 1000;

    bool enabled() const { return count > 0; }
    // Whether this shard polls the device `id` (every device when not sharded).
    bool takes(std::string_view id) const
    {
        return !enabled() || shardBits(deviceHash(id)) % static_cast<std::uint32_t>(count) == std::uint32_t(index - 1);
    }
    std::string text() const { return std::to_string(index) + "/" + std::to_string(count); }
    bool operator==(const Shard&) const = default;

    // "K/N" with 1 <= K <= N <= maxCount.
    static bool parse(std::string_view text, Shard& out)
    {
        const auto slash = text.find('/');
        if (slash == std::string_view::npos) return false;
        int k = 0, n = 0;
        const auto a = std::from_chars(text.data(), text.data() + slash, k);
        const auto b = std::from_chars(text.data() + slash + 1, text.data() + text.size(), n);
        if (a.ec != std::errc() || a.ptr != text.data() + slash || b.ec != std::errc()
            || b.ptr != text.data() + text.size())
            return false;
        if (n < 1 || n > maxCount || k < 1 || k > n) return false;
        out = {k, n};
        return true;
    }
};

} // namespace ZarvoBridge
