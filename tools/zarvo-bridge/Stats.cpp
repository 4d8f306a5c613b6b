#include "Stats.h"

#include <bit>
#include <cmath>

namespace ZarvoBridge {

std::size_t RoundTimes::bucket(std::uint64_t us)
{
    if (us < 16) return std::size_t(us);
    const int e = std::bit_width(us) - 1; // 4 and up
    const std::size_t sub = std::size_t(us >> (e - 3)) & 7;
    const std::size_t i = 16 + std::size_t(e - 4) * 8 + sub;
    return i < buckets ? i : buckets - 1;
}

double RoundTimes::lowerBoundUs(std::size_t i)
{
    if (i < 16) return double(i);
    const std::size_t e = (i - 16) / 8 + 4, sub = (i - 16) % 8;
    return std::ldexp(double(8 + sub), int(e) - 3);
}

void RoundTimes::add(std::chrono::microseconds took)
{
    ++m_counts[bucket(std::uint64_t(std::max<long long>(0, took.count())))];
    ++m_count;
}

double RoundTimes::percentileMs(double fraction) const
{
    if (m_count == 0) return 0;
    const auto rank = std::uint64_t(std::ceil(fraction * double(m_count)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets; ++i) {
        seen += m_counts[i];
        // The middle of the bucket: within half its width of every time in it.
        if (seen >= rank)
            return (i + 1 < buckets ? (lowerBoundUs(i) + lowerBoundUs(i + 1)) / 2 : lowerBoundUs(i)) / 1000;
    }
    return lowerBoundUs(buckets - 1) / 1000;
}

void RoundTimes::clear()
{
    m_counts.fill(0);
    m_count = 0;
}

} // namespace ZarvoBridge
