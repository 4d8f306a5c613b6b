// Idle cost of the real program: zarvo-ascii-client, not connected, with its
// 250 ms polling timer running, for 60 s. CPU time from /proc/PID/stat
// (utime + stime, all threads), cross-checked with the nanosecond run times
// in /proc/PID/task/*/schedstat; wake-ups from the context switch counts.

#include "benchutil.h"

#include <dirent.h>

using namespace Bench;

namespace {

double statCpuSeconds(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[2048];
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[got] = 0;
    // Fields after the command name, which sits in parentheses and may hold blanks.
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long v[13] = {};
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    char state;
    if (std::sscanf(p + 2, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state, &v[0], &v[1],
            &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11])
        != 13)
        return -1;
    return double(v[10] + v[11]) / double(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv)
{
    std::string client = "zarvo-ascii-client";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--client") == 0) client = argv[i + 1];
    const double seconds = numberArg(argc, argv, "--seconds", 60);

    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(client.c_str(), client.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Start-up is measured elsewhere; idle begins once it has settled.
    usleep(2000000);
    const double stat0 = statCpuSeconds(pid), sched0 = schedstatSeconds(pid);
    const long cs0 = contextSwitches(pid);
    const std::int64_t t0 = nowNs();
    usleep(useconds_t(seconds * 1e6));
    const double stat1 = statCpuSeconds(pid), sched1 = schedstatSeconds(pid);
    const long cs1 = contextSwitches(pid);
    const double wall = double(nowNs() - t0) / 1e9;
    const bool alive = waitpid(pid, nullptr, WNOHANG) == 0;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    const double pct = 100.0 * (stat1 - stat0) / wall;
    const double pctSched = 100.0 * (sched1 - sched0) / wall;
    std::printf("idle: %.1fs cpu(stat)=%.3fs (%.3f%%) cpu(schedstat)=%.4fs (%.4f%%) wakeups=%.1f/s alive=%d\n", wall,
        stat1 - stat0, pct, sched1 - sched0, pctSched, double(cs1 - cs0) / wall, int(alive));
    row("idle: CPU of one core (" + fmt(wall, "%.0f") + " s, /proc stat)", pct, "%",
        "schedstat " + fmt(pctSched, "%.4f") + " %", "-", "< 0.2 %", pct < 0.2 && alive && stat0 >= 0);
    return 0;
}
