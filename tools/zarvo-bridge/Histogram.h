#pragma once
// A Prometheus histogram kept in place: a fixed array of bucket counts, a
// count and a sum, since the start. Observing is a few comparisons and
// adds on the loop's one thread (no lock, no allocation); the cumulative
// form Prometheus reads is made only when /metrics is scraped.

#include <array>
#include <chrono>
#include <cstdint>

namespace ZarvoBridge {

class Histogram {
public:
    // Upper bounds in seconds, from a fast loopback round to a slow link's
    // command (the +Inf bucket is the count).
    static constexpr std::array<double, 14> bounds{
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    void observe(std::chrono::steady_clock::duration took)
    {
        const double seconds = std::chrono::duration<double>(took).count();
        ++m_count;
        m_sum += seconds;
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            if (seconds <= bounds[i]) {
                ++m_buckets[i];
                return;
            }
        }
    }
    // Observations at or below bounds[i] (not cumulative).
    std::uint64_t bucket(std::size_t i) const { return m_buckets[i]; }
    std::uint64_t count() const { return m_count; }
    double sum() const { return m_sum; }

private:
    std::array<std::uint64_t, bounds.size()> m_buckets{};
    std::uint64_t m_count = 0;
    double m_sum = 0;
};

} // namespace ZarvoBridge
