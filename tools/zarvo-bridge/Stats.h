#pragma once
// What the bridge measures of itself, for <base>/bridge/stats/... and the
// "falling behind" warning: counts since the start, and the round times of
// the current period in a histogram (a fixed few hundred counters for any
// number of devices, percentiles within about 6 %).

#include "Histogram.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace ZarvoBridge {

class RoundTimes {
public:
    void add(std::chrono::microseconds took);
    // The time below which `fraction` of the rounds took; 0 without rounds.
    double percentileMs(double fraction) const;
    std::uint64_t count() const { return m_count; }
    void clear();

private:
    // 16 exact buckets below 16 µs, then 8 per power of two up to ~1 h.
    static constexpr std::size_t buckets = 16 + 28 * 8;
    static std::size_t bucket(std::uint64_t us);
    static double lowerBoundUs(std::size_t bucket);
    std::array<std::uint32_t, buckets> m_counts{};
    std::uint64_t m_count = 0;
};

struct Stats {
    std::uint64_t rounds = 0;       // rounds answered in full
    std::uint64_t lateRounds = 0;   // ticks that found the last round still running
    std::uint64_t commandsDone = 0; // read back after the device carried them out
    std::uint64_t commandsRefused = 0;
    std::uint64_t reconnects = 0; // device connections or attempts lost, and dialled again
    std::uint64_t unreadable = 0; // replies that could not be read
    RoundTimes roundTimes;        // of the current period
    // Since the start, for /metrics.
    Histogram roundDuration;
    Histogram commandLatency; // from a command taken to its read-back confirming it
};

} // namespace ZarvoBridge
