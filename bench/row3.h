#pragma once
// One row of the three-way table (our window, the ordinary Qt client, the
// floor), tab-separated for scripts/bench.sh: figure, unit, the three values,
// ours against the ordinary client and against the floor, goal, verdict.
// A value below zero is one that was not measured, shown as "-".

#include <cstdio>
#include <string>

namespace Bench {

inline void row3(const std::string& figure, const std::string& unit, const double v[3], const std::string& goal,
    bool pass, const char* format = "%.4g")
{
    auto text = [&](double x) {
        if (x < 0) return std::string("-");
        char b[64];
        std::snprintf(b, sizeof b, format, x);
        return std::string(b);
    };
    auto ratio = [&](double a, double b) {
        if (a < 0 || b <= 0) return std::string("-");
        char r[64];
        std::snprintf(r, sizeof r, "%.2f x", a / b);
        return std::string(r);
    };
    std::printf("ROW3\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), unit.c_str(), text(v[0]).c_str(),
        text(v[1]).c_str(), text(v[2]).c_str(), ratio(v[0], v[1]).c_str(), ratio(v[0], v[2]).c_str(), goal.c_str(),
        pass ? "pass" : "MISS");
    std::fflush(stdout);
}

} // namespace Bench
