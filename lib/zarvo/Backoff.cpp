#include "zarvo/Backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

std::uint64_t Backoff::randomSeed()
{
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
}

Backoff::Backoff(Policy policy, std::uint64_t seed)
    : m_policy(policy)
    , m_state(seed)
{
}

// splitmix64: the same numbers for a seed on every platform and library,
// which the distributions of <random> do not promise.
double Backoff::uniform()
{
    std::uint64_t z = (m_state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    return double(z >> 11) * 0x1.0p-53;
}

std::chrono::milliseconds Backoff::next()
{
    const double cap = double(m_policy.cap.count());
    // Capped before it can overflow: factor^failures is never computed past the cap.
    const double grown = double(m_policy.start.count()) * std::pow(m_policy.factor, std::min(m_failures, 64));
    const double pause = std::min(grown, cap);
    ++m_failures;
    const double jittered = pause * (1.0 - std::clamp(m_policy.jitter, 0.0, 1.0) * uniform());
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(jittered)));
}
