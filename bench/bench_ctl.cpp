// zarvo-ctl against its floor, a minimal C program (ctl_floor.c), both
// against the simulated device on 127.0.0.1:
//  - `zarvo-ctl get inputs`: wall time of the whole process, fork to reaped,
//    alternate runs, medians compared (goal: at most 2 x the floor);
//  - `zarvo-ctl watch --interval 1`: polling rounds per second, counted by the
//    device (request lines / 3), and CPU per round from the child's rusage
//    (goal: at least 970 rounds/s, CPU per round at most 1.2 x the floor's).
// Plain C++ and POSIX, so nothing of Qt is in the measuring process.
//   zarvo-bench-ctl --sim SIM --ctl ZARVO_CTL --floor FLOOR [--runs N] [--seconds S] [--repeats R]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Monotonic, so setting the wall clock during a run can't bend a measurement; only the difference
// of two readings means anything.
double nowS()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Takes a copy, since sorting must not reorder the caller's samples. An even count gives the upper
// of the middle two: 4 values return index 2. An empty set gives 0.
double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nearest rank, no interpolation: with 300 samples, p90 is int(0.9 * 299 + 0.5) = index 269. The
// min keeps a p above 100 inside the vector.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size() - 1) + 0.5))];
}

// Fields are split by tabs, so no argument may contain one.
void row(const char* figure, double value, const char* unit, const std::string& reference, const std::string& ratio,
    const char* goal, const char* verdict)
{
    std::printf(
        "ROW\t%s\t%.6g\t%s\t%s\t%s\t%s\t%s\n", figure, value, unit, reference.c_str(), ratio.c_str(), goal, verdict);
    std::fflush(stdout);
}

// f must hold exactly one conversion for a double; text past 63 characters is cut.
std::string fmt(const char* f, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// The simulated device: its stdout drained by a thread, its stdin for commands.
class Sim {
public:
    bool start(const std::string& path)
    {
        int in[2], out[2];
        // Close-on-exec keeps these pipe ends out of the programs spawned later. The dup2 copies
        // on 0 and 1 don't carry the flag, so the device keeps its own.
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(path.c_str(), path.c_str(), "--port", "0", "--password", "bench pw", static_cast<char*>(nullptr));
            // _exit, not exit: the child must not flush its copy of the parent's stdio buffers.
            _exit(127);
        }
        close(in[0]);
        // With this copy of the write end still open, the reader would never see end of file and
        // the join in the destructor would hang.
        close(out[1]);
        m_in = in[1];
        m_reader = std::thread([this, fd = out[0]] {
            char buf[65536];
            ssize_t got;
            while ((got = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Only the lines asked for are of interest; the log of requests is dropped.
                m_tail.append(buf, std::size_t(got));
                // Bounds memory over long polling runs: past 1 MiB only the last 4096 bytes stay.
                if (m_tail.size() > (1 << 20)) m_tail.erase(0, m_tail.size() - 4096);
                const std::size_t listening = m_tail.find("listening on 127.0.0.1:");
                // Waits for the end of the line, as a read may stop in the middle of the port
                // number. 23 is the length of the marker text.
                if (m_port == 0 && listening != std::string::npos && m_tail.find('\n', listening) != std::string::npos)
                    m_port = std::atoi(m_tail.c_str() + listening + 23);
                // The leading newline ties the match to the start of a line. A line whose end
                // hasn't arrived stays in m_tail for the next read.
                for (std::size_t at; (at = m_tail.find("\nstats: ")) != std::string::npos;) {
                    const std::size_t end = m_tail.find('\n', at + 1);
                    if (end == std::string::npos) break;
                    m_stats = m_tail.substr(at + 1, end - at - 1);
                    ++m_statsSeen;
                    // Erases up to the closing newline but keeps it, so that a stats line
                    // following directly still matches.
                    m_tail.erase(0, end);
                }
            }
            close(fd);
        });
        // Up to 5 s (500 x 10 ms) for the reader thread to find the port.
        for (int i = 0; i < 500 && port() == 0; ++i) usleep(10000);
        return port() != 0;
    }
    ~Sim()
    {
        // The order matters: once the device is dead and reaped its end of the stdout pipe is
        // closed, the reader's loop ends, and the join returns before the members it uses are
        // destroyed.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0) close(m_in);
        if (m_reader.joinable()) m_reader.join();
    }
    int port()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_port;
    }
    // Request lines the device has read since it started; -1 when it does not say.
    long requests()
    {
        long seen;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Noted before the command is written, so an answer that comes at once still counts as
            // new.
            seen = m_statsSeen;
        }
        if (write(m_in, "stats\n", 6) != 6) return -1;
        // Waits up to about 1 s; the lock is released during each sleep so that the reader can
        // store the answer.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_statsSeen > seen) {
                    const std::size_t at = m_stats.find("requests=");
                    return at == std::string::npos ? -1 : std::atol(m_stats.c_str() + at + 9);
                }
            }
            usleep(2000);
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    std::thread m_reader;
    // Guards m_stats, m_statsSeen and m_port, which the reader writes and the main thread reads.
    std::mutex m_mutex;
    // Starts with a newline so that even a first line of output can match "\nstats: ".
    std::string m_tail = "\n";
    std::string m_stats;
    long m_statsSeen = 0;
    int m_port = 0;
};

// The defaults mean "did not run": status stays -1 when spawn gets no pipe.
struct Run {
    double wallS = -1;
    double cpuS = 0;
    int status = -1;
    std::string out;
};

// Fork to reaped; stdout collected (small), stderr to /dev/null.
Run spawn(const std::vector<std::string>& args)
{
    Run r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) return r;
    // Built before the clock starts and before the fork; the pointers lead into args, which
    // outlives the exec.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double t0 = nowS();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // A program that can't be executed shows up as status 127.
        _exit(127);
    }
    // Otherwise the read loop would wait forever on our own write end.
    close(out[1]);
    char buf[4096];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, std::size_t(got));
    close(out[0]);
    int status = 0;
    rusage ru{};
    // Reaped only after stdout is drained, as a child blocked on a full pipe would never exit.
    // wait4 gives the usage of this child alone, without the device or earlier runs.
    wait4(pid, &status, 0, &ru);
    r.wallS = nowS() - t0;
    r.cpuS = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    // Death by a signal is reported as in a shell: SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    std::string sim, ctl, floor;
    int runs = 300, repeats = 3;
    double seconds = 10;
    // Options come in pairs; an unknown one is skipped with its value, a last one without a value
    // is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--sim")
            sim = argv[i + 1];
        else if (a == "--ctl")
            ctl = argv[i + 1];
        else if (a == "--floor")
            floor = argv[i + 1];
        else if (a == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--repeats")
            repeats = std::atoi(argv[i + 1]);
    }
    if (sim.empty() || ctl.empty() || floor.empty()) {
        std::fputs(
            "usage: zarvo-bench-ctl --sim SIM --ctl ZARVO_CTL --floor FLOOR [--runs N] [--seconds S] [--repeats R]\n",
            stderr);
        return 2;
    }
    // Inherited by the spawned programs; must equal the password given to the device in
    // Sim::start.
    setenv("ZARVO_PASSWORD", "bench pw", 1);
    Sim device;
    if (!device.start(sim)) {
        std::fputs("the simulated device did not start\n", stderr);
        return 1;
    }
    const std::string port = std::to_string(device.port());
    const std::vector<std::string> ctlGet{ctl, "--host", "127.0.0.1", "--port", port, "get", "inputs"};
    const std::vector<std::string> floorGet{floor, "once", "127.0.0.1", port};

    // Warm the page cache and the device, then alternate.
    for (int i = 0; i < 10; ++i) {
        spawn(ctlGet);
        spawn(floorGet);
    }
    std::vector<double> ctlMs, floorMs;
    for (int i = 0; i < runs; ++i) {
        const Run c = spawn(ctlGet), f = spawn(floorGet);
        // The output is compared too, so that a quick but wrong answer can't enter the medians.
        if (c.status != 0 || c.out != "input0=0 input1=0\n" || f.status != 0) {
            std::fprintf(stderr, "a run failed: zarvo-ctl %d '%s', floor %d\n", c.status, c.out.c_str(), f.status);
            return 1;
        }
        ctlMs.push_back(c.wallS * 1e3);
        floorMs.push_back(f.wallS * 1e3);
    }
    const double ctlMedian = median(ctlMs), floorMedian = median(floorMs), ratio = ctlMedian / floorMedian;
    std::printf("get inputs, %d alternate runs: zarvo-ctl median %.3f ms (p10 %.3f, p90 %.3f), floor median %.3f ms "
                "(p10 %.3f, p90 %.3f)\n",
        runs, ctlMedian, percentile(ctlMs, 10), percentile(ctlMs, 90), floorMedian, percentile(floorMs, 10),
        percentile(floorMs, 90));
    // The verdict uses the unrounded ratio: 2.004 prints as 2.00 x and is still a MISS.
    row("zarvo-ctl get inputs: wall time of the process, median", ctlMedian, "ms",
        "C floor " + fmt("%.3f ms", floorMedian), fmt("%.2f x", ratio), "<= 2 x", ratio <= 2 ? "pass" : "MISS");

    // Polling at 1 ms, alternate runs.
    const std::string s = fmt("%g", seconds);
    std::vector<double> ctlRate, floorRate, ctlCpu, floorCpu;
    for (int i = 0; i < repeats; ++i) {
        for (int which = 0; which < 2; ++which) {
            // Nothing else talks to the device between the two counts, so the difference belongs
            // to this run.
            const long before = device.requests();
            const Run r = which == 0
                ? spawn({ctl, "--host", "127.0.0.1", "--port", port, "--interval", "1", "--duration", s, "watch"})
                : spawn({floor, "poll", "127.0.0.1", port, "1", s});
            const long after = device.requests();
            if (r.status != 0 || before < 0 || after < 0) {
                std::fprintf(stderr, "a polling run failed: status %d\n", r.status);
                return 1;
            }
            // For example 30000 lines are 10000 rounds; over 10 s that is 1000 rounds/s, and 0.5 s
            // of CPU makes 50 us per round.
            const double rounds = double(after - before) / 3.0;
            // Divides by the duration asked for, not by wallS, so process start and exit don't
            // lower the rate.
            const double rate = rounds / seconds, cpuUs = r.cpuS / rounds * 1e6;
            std::printf(
                "%s polling run %d: %.0f rounds (device: %ld lines), %.1f rounds/s, CPU %.3f s = %.2f us/round, "
                "wall %.3f s%s%s\n",
                which == 0 ? "zarvo-ctl" : "floor", i + 1, rounds, after - before, rate, r.cpuS, cpuUs, r.wallS,
                which == 1 ? ", own count " : "", which == 1 ? r.out.substr(0, r.out.find('\n')).c_str() : "");
            (which == 0 ? ctlRate : floorRate).push_back(rate);
            (which == 0 ? ctlCpu : floorCpu).push_back(cpuUs);
        }
    }
    const double rate = median(ctlRate), cpu = median(ctlCpu), floorCpuMedian = median(floorCpu);
    // The ratio here is against the 1000 rounds/s that a 1 ms interval allows, not against the
    // floor: 985 gives 0.985.
    row("zarvo-ctl watch --interval 1: rounds/s, median", rate, "/s", "C floor " + fmt("%.1f /s", median(floorRate)),
        fmt("%.3f", rate / 1000.0), ">= 970 /s", rate >= 970 ? "pass" : "MISS");
    row("zarvo-ctl watch --interval 1: CPU per round, median", cpu, "us", "C floor " + fmt("%.2f us", floorCpuMedian),
        fmt("%.2f x", cpu / floorCpuMedian), "<= 1.2 x", cpu / floorCpuMedian <= 1.2 ? "pass" : "MISS");
    // A MISS is only printed; the exit status tells whether the measurement itself worked.
    return 0;
}
