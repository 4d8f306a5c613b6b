// Start-up time (process start to the main window first exposed) and peak
// memory (ru_maxrss of the child), of the client's window against a bare
// QWidget, both started by the same probe and the same harness, alternately;
// with --ordinary, against the ordinary Qt client as well, the bare window
// then being information only.

#include "benchutil.h"
#include "row3.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace Bench;

namespace {

struct Sample {
    double ms = -1;
    double maxrssMiB = -1;
};

Sample runOnce(const std::string& probe, const char* mode)
{
    Sample s;
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) return s;
    const std::int64_t t0 = nowNs();
    const pid_t pid = fork();
    if (pid < 0) return s;
    if (pid == 0) {
        dup2(out[1], 1);
        // Qt's warnings about the offscreen platform are of no interest here.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        setenv("ZARVO_BENCH_T0_NS", std::to_string(t0).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        execl(probe.c_str(), probe.c_str(), mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    // Bounded: 15 s for one start-up, then the child is killed.
    const std::int64_t deadline = t0 + 15000000000LL;
    while (nowNs() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = read(out[0], buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, std::size_t(got));
    }
    close(out[0]);
    int status = 0;
    rusage ru{};
    // Output closed means the child is exiting; give it a bounded moment.
    pid_t reaped = 0;
    for (int i = 0; i < 5000 && (reaped = wait4(pid, &status, WNOHANG, &ru)) == 0; ++i) usleep(1000);
    if (reaped == 0) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &ru);
        return s;
    }
    const auto at = text.find("exposed_ns ");
    if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return s;
    s.ms = double(std::atoll(text.c_str() + at + 11)) / 1e6;
    s.maxrssMiB = double(ru.ru_maxrss) / 1024.0;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    std::string probe = "zarvo-bench-startup-probe";
    // --ordinary PROBE: the same probe built with the ordinary Qt client.
    std::string ordinary;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--probe") == 0) probe = argv[i + 1];
        if (std::strcmp(argv[i], "--ordinary") == 0) ordinary = argv[i + 1];
    }
    const int runs = int(numberArg(argc, argv, "--runs", 30));
    // --against label: compare with a window holding one QLabel instead of a
    // bare QWidget (diagnosis: how much is fonts and text alone).
    const char* against = "bare";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--against") == 0 && std::strcmp(argv[i + 1], "label") == 0) against = "label";

    // Ours, the ordinary client (when given) and the reference window.
    struct Kind {
        std::string program;
        const char* mode;
        std::vector<double> ms, rss;
    };
    std::vector<Kind> kinds{{probe, "window", {}, {}}, {probe, against, {}, {}}};
    if (!ordinary.empty()) kinds.push_back({ordinary, "window", {}, {}});
    int failed = 0;
    // Two warm-ups each: the page cache and fontconfig's cache on disk.
    for (int i = 0; i < 2; ++i)
        for (Kind& k : kinds) runOnce(k.program, k.mode);
    for (int i = 0; i < runs; ++i) {
        // Rotate which goes first, so none always follows another.
        for (std::size_t n = 0; n < kinds.size(); ++n) {
            Kind& k = kinds[(std::size_t(i) + n) % kinds.size()];
            const Sample s = runOnce(k.program, k.mode);
            if (s.ms < 0) {
                ++failed;
                continue;
            }
            k.ms.push_back(s.ms);
            k.rss.push_back(s.maxrssMiB);
        }
    }
    const std::vector<double>& ourMs = kinds[0].ms;
    const std::vector<double>& bareMs = kinds[1].ms;
    const double om = median(ourMs), bm = median(bareMs), orss = median(kinds[0].rss), brss = median(kinds[1].rss);
    std::printf("start-up: window n=%zu median=%.1fms p10=%.1f p90=%.1f maxrss=%.1fMiB | %s n=%zu median=%.1fms "
                "p10=%.1f p90=%.1f maxrss=%.1fMiB | failed=%d\n",
        ourMs.size(), om, percentile(ourMs, 10), percentile(ourMs, 90), orss, against, bareMs.size(), bm,
        percentile(bareMs, 10), percentile(bareMs, 90), brss, failed);
    const std::string what = std::strcmp(against, "bare") == 0 ? "bare QWidget " : "one QLabel ";
    if (ordinary.empty()) {
        const std::string n = std::to_string(ourMs.size()) + "+" + std::to_string(bareMs.size()) + " runs";
        row("start-up: to first expose (" + n + ")", om, "ms", what + fmt(bm, "%.1f") + " ms",
            fmt(om / bm, "%.2f") + " x " + against, "<= 1.10 x", om <= 1.10 * bm && failed == 0);
        row("start-up: peak RSS (ru_maxrss)", orss, "MiB", what + fmt(brss, "%.1f") + " MiB",
            fmt(orss / brss, "%.2f") + " x " + against, "<= 1.10 x", orss <= 1.10 * brss && failed == 0);
        return failed == 0 ? 0 : 1;
    }
    // Against the ordinary client, which loads the same form, fonts and
    // widgets; the bare window stands in the floor's column, as information.
    const std::vector<double>& ordMs = kinds[2].ms;
    const double dm = median(ordMs), drss = median(kinds[2].rss);
    std::printf("start-up: ordinary n=%zu median=%.1fms p10=%.1f p90=%.1f maxrss=%.1fMiB\n", ordMs.size(), dm,
        percentile(ordMs, 10), percentile(ordMs, 90), drss);
    const std::string n = std::to_string(runs) + " runs each, rotating; floor column: " + what;
    const double ms[3] = {om, dm, bm}, rss[3] = {orss, drss, brss};
    row3("start-up: to first expose (" + n + ")", "ms", ms, "<= ordinary", om <= dm && failed == 0, "%.1f");
    row3("start-up: peak RSS, ru_maxrss (" + n + ")", "MiB", rss, "<= ordinary", orss <= drss && failed == 0, "%.1f");
    return failed == 0 ? 0 : 1;
}
