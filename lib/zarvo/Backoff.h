#pragma once
// How long to wait before trying again, after a connection failed or was
// refused: one policy for every program that tries again (zarvo-ctl's watch
// and --retry, the bridge's devices and its broker), so that they behave
// alike and the rule is tested once. No clock: the program waits itself.

#include <chrono>
#include <cstdint>

class Backoff {
public:
    // The n-th pause (from 0) is start * factor^n, at most cap, less a random
    // part of up to `jitter` of it: with jitter 0.5 a pause of 4 s is drawn
    // from (2 s, 4 s].
    struct Policy {
        std::chrono::milliseconds start;
        double factor;
        std::chrono::milliseconds cap;
        double jitter; // 0 to 1
    };

    // zarvo-ctl (watch, --retry): one process before one person or script,
    // whose notes tell each pause ("connecting again in 2 s"), so no jitter:
    // there is no crowd to spread. Half a second first, as a device that
    // restarts is back in about that; doubling to 10 s, so that a watch sees
    // a device back within 10 s of its return and a dead one costs a few
    // attempts a minute.
    static constexpr Policy forScripts{std::chrono::milliseconds(500), 2.0, std::chrono::milliseconds(10000), 0.0};

    // The bridge, for each device and for its broker (refusals of its
    // credentials included): a switch that restarts or a broker that goes
    // takes thousands of connections down at once, and they must not all
    // come back in the same millisecond, wave after wave. Half of each pause
    // is random, which spreads every wave over half its length. Doubling to
    // 30 s: 10,000 absent devices then cost at most about 670 attempts a
    // second (each device at most once in 15 s), a wrong broker password is
    // tried twice a minute rather than four times a second, and whatever
    // comes back is seen within 30 s.
    static constexpr Policy forFleet{std::chrono::milliseconds(500), 2.0, std::chrono::milliseconds(30000), 0.5};

    // The same seed gives the same pauses (for tests); by default a random one.
    explicit Backoff(Policy policy, std::uint64_t seed = randomSeed());

    // The pause before the next attempt; each call is one more attempt.
    std::chrono::milliseconds next();
    // An attempt has succeeded: the next failure pauses `start` again.
    void reset() { m_failures = 0; }
    // Pauses taken since the last reset.
    int failures() const { return m_failures; }

    static std::uint64_t randomSeed();

private:
    double uniform(); // in [0, 1)

    Policy m_policy;
    std::uint64_t m_state;
    int m_failures = 0;
};
