#pragma once
// How long to wait before the next attempt at something that failed: from
// `first`, doubling up to `longest`, each wait drawn within ±20 % of its
// step so that many devices (or bridges) lost at once do not come back in
// step. reset() after a success.

#include <chrono>
#include <random>

namespace ZarvoBridge {

class Backoff {
public:
    using Duration = std::chrono::milliseconds;

    explicit Backoff(Duration first = Duration(500), Duration longest = Duration(30000))
        : m_first(first)
        , m_longest(longest)
        , m_step(first)
    {
    }

    Duration next()
    {
        static thread_local std::minstd_rand random{std::random_device{}()};
        const auto step = m_step;
        m_step = std::min(m_step * 2, m_longest);
        std::uniform_int_distribution<long> spread(step.count() * 8 / 10, step.count() * 12 / 10);
        return Duration(spread(random));
    }
    void reset() { m_step = m_first; }
    // The wait the next attempt would have without its jitter.
    Duration step() const { return m_step; }

private:
    Duration m_first, m_longest, m_step;
};

} // namespace ZarvoBridge
