#pragma once
// What the benchmarks read of a process from /proc, and the percentiles of
// their samples. Without Qt, so that the benchmarks that drive no window
// (the simulator's) use them too.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Bench {

// CPU time of a process in seconds: the sum of its threads' run times in
// /proc/PID/task/*/schedstat, in nanoseconds, so that an idle process is not
// lost in clock ticks. -1 when the process is gone.
inline double schedstatSeconds(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) total += double(ns) / 1e9;
        std::fclose(f);
    }
    closedir(d);
    return total;
}

// Voluntary context switches of a process, that is its wake-ups; -1 when gone.
inline long contextSwitches(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long n = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0) n += std::atol(line + 24);
    std::fclose(f);
    return n;
}

// Resident set size of a process from /proc, in KiB (0 when it cannot be read).
inline long rssKiB(pid_t pid = 0)
{
    const std::string path = pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

// Percentile by nearest rank on a copy, so callers keep their samples in order;
// 0 for no samples.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t rank = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size() - 1) + 0.5));
    return v[rank];
}
inline double median(const std::vector<double>& v)
{
    return percentile(v, 50);
}

} // namespace Bench
