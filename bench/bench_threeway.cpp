// Our window beside the ordinary Qt client (bench/ordinary_client.cpp, the
// same form written the usual way) and a GUI-less floor doing the same
// exchange (bench/floor_client.cpp). Each is a process of its own with a
// simulated device of its own; the three run side by side, so that whatever
// else the machine does hits them alike, in rounds that rotate which starts
// first. Everything is measured from outside: CPU from the per-thread run
// times in /proc/PID/task/*/schedstat (nanoseconds, so idle is not lost in
// clock ticks), ticks from the device's own request count (three lines a
// tick), RSS from /proc/PID/status at the end of the measured span. After
// each polling span the device is given new values and each client must then
// show exactly the device's state.
//   zarvo-bench-threeway --sim SIM --ours PROBE --ordinary PROBE --floor PROG
//       [--seconds 10] [--idle-seconds 10] [--rounds 3] [--intervals 1,10,100,idle]
//       [--names ours,ordinary,floor]

#include "benchutil.h"
#include "row3.h"

#include <dirent.h>
#include <poll.h>

using namespace Bench;

namespace {

// Printed names; --names a,b,c renames them, e.g. when a before/after
// comparison puts an older build of ours in the ordinary client's place.
std::string kinds[3] = {"ours", "ordinary", "floor"};
const char* const password = "s3cret";

// A client under test, with its stdin and stdout on pipes.
class Child {
public:
    bool start(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return false;
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0 && !std::getenv("ZARVO_BENCH_CHILD_STDERR")) dup2(null, 2);
            std::vector<std::string> copy = args;
            std::vector<char*> argv;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return true;
    }
    ~Child() { finish(); }

    pid_t pid() const { return m_pid; }
    void send(const std::string& text)
    {
        if (m_in >= 0) (void)!write(m_in, text.data(), text.size());
    }

    // The next line that starts with prefix, waiting at most timeoutMs.
    std::optional<std::string> line(const std::string& prefix, int timeoutMs)
    {
        const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
        while (true) {
            std::size_t nl;
            while ((nl = m_buf.find('\n')) != std::string::npos) {
                std::string l = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                if (l.rfind(prefix, 0) == 0) return l;
            }
            const std::int64_t left = (deadline - nowNs()) / 1000000;
            if (left <= 0 || m_out < 0) return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            char b[512];
            const ssize_t got = read(m_out, b, sizeof b);
            if (got <= 0) return std::nullopt;
            m_buf.append(b, std::size_t(got));
        }
    }

    // Asks it to quit, waits a bounded 3 s, then kills it.
    void finish()
    {
        if (m_pid <= 0) return;
        send("quit\n");
        close(m_in);
        m_in = -1;
        reapWithin3s(m_pid);
        close(m_out);
        m_out = -1;
    }

private:
    pid_t m_pid = 0;
    int m_in = -1, m_out = -1;
    std::string m_buf;
};

struct Sample {
    double cpuPct = -1, ticksPerS = -1, usPerTick = -1, rssMiB = -1, wakeups = -1;
    bool stateOk = false;
};

std::string argText(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// "state outputs=V inputs=V counter0=N counter1=N ..." against the device's.
bool sameState(const std::string& shown, const std::map<std::string, long long>& device)
{
    for (const char* key : {"outputs", "inputs", "counter0", "counter1"}) {
        const auto at = shown.find(std::string(" ") + key + "=");
        if (at == std::string::npos || !device.count(key)) return false;
        if (std::atoll(shown.c_str() + at + std::strlen(key) + 2) != device.at(key)) return false;
    }
    return shown.find("connected=1") != std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string sim = simPath(argc, argv);
    const std::string programs[3] = {argText(argc, argv, "--ours", "zarvo-bench-client-probe"),
        argText(argc, argv, "--ordinary", "zarvo-bench-client-probe-ordinary"),
        argText(argc, argv, "--floor", "zarvo-bench-floor")};
    const double seconds = numberArg(argc, argv, "--seconds", 10);
    const double idleSeconds = numberArg(argc, argv, "--idle-seconds", 10);
    const int rounds = int(numberArg(argc, argv, "--rounds", 3));
    {
        const std::string names = argText(argc, argv, "--names", "");
        std::size_t start = 0;
        for (int k = 0; k < 3 && start < names.size(); ++k) {
            const auto comma = std::min(names.find(',', start), names.size());
            kinds[k] = names.substr(start, comma - start);
            start = comma + 1;
        }
    }
    std::vector<std::string> intervals;
    {
        const std::string list = argText(argc, argv, "--intervals", "1,10,100,idle");
        std::size_t start = 0;
        while (start <= list.size()) {
            const auto comma = std::min(list.find(',', start), list.size());
            if (comma > start) intervals.push_back(list.substr(start, comma - start));
            start = comma + 1;
        }
    }
    bool healthy = true;

    for (const std::string& interval : intervals) {
        const bool idle = interval == "idle";
        const double span = idle ? idleSeconds : seconds;
        std::vector<Sample> samples[3];
        for (int round = 0; round < rounds; ++round) {
            Simulator sims[3];
            Child children[3];
            bool started = true;
            for (int i = 0; i < 3 && started; ++i) started = sims[i].start(sim, {"--password", password});
            for (int n = 0; n < 3 && started; ++n) {
                const int k = (round + n) % 3;
                started = children[k].start({programs[k], "--port", std::to_string(sims[k].port()), "--password",
                    password, "--interval", interval});
            }
            for (int k = 0; k < 3 && started; ++k)
                if (!children[k].line("ready", 15000)) {
                    std::fprintf(stderr, "%s did not get ready\n", kinds[k].c_str());
                    started = false;
                }
            if (!started) {
                healthy = false;
                continue;
            }
            usleep(1000000); // the first ticks settle
            double cpu0[3];
            long cs0[3];
            DeviceStats st0[3];
            for (int k = 0; k < 3; ++k) {
                cpu0[k] = schedstatSeconds(children[k].pid());
                cs0[k] = contextSwitches(children[k].pid());
                st0[k] = sims[k].stats();
            }
            const std::int64_t t0 = nowNs();
            usleep(useconds_t(span * 1e6));
            const double wall = double(nowNs() - t0) / 1e9;
            Sample s[3];
            for (int k = 0; k < 3; ++k) {
                const double cpu = schedstatSeconds(children[k].pid()) - cpu0[k];
                const DeviceStats st1 = sims[k].stats();
                const double ticks = double(st1.requests - st0[k].requests) / 3.0;
                s[k].cpuPct = 100.0 * cpu / wall;
                s[k].ticksPerS = ticks / wall;
                s[k].usPerTick = ticks > 0 ? cpu * 1e6 / ticks : -1;
                s[k].rssMiB = double(rssKiB(children[k].pid())) / 1024.0;
                s[k].wakeups = double(contextSwitches(children[k].pid()) - cs0[k]) / wall;
            }
            for (int k = 0; k < 3; ++k) {
                if (!idle) {
                    sims[k].command("counter 0 123456");
                    sims[k].command("counter 1 4000000000");
                    sims[k].command("input 0 1");
                }
            }
            if (!idle) usleep(300000);
            for (int k = 0; k < 3; ++k) children[k].send("stop\n");
            for (int k = 0; k < 3; ++k) {
                const auto shown = children[k].line("state", 5000);
                const auto device = sims[k].state();
                s[k].stateOk = shown && sameState(*shown, device);
                std::printf("interval %s round %d %s: cpu=%.3f%% ticks/s=%.1f us/tick=%.1f rss=%.1fMiB "
                            "wakeups=%.0f/s | shown '%s' device outputs=%lld inputs=%lld c0=%lld c1=%lld -> %s\n",
                    interval.c_str(), round, kinds[k].c_str(), s[k].cpuPct, s[k].ticksPerS, s[k].usPerTick, s[k].rssMiB,
                    s[k].wakeups, shown ? shown->c_str() : "(none)",
                    device.count("outputs") ? device.at("outputs") : -1LL,
                    device.count("inputs") ? device.at("inputs") : -1LL,
                    device.count("counter0") ? device.at("counter0") : -1LL,
                    device.count("counter1") ? device.at("counter1") : -1LL, s[k].stateOk ? "matches" : "DIFFERS");
                samples[k].push_back(s[k]);
            }
            std::fflush(stdout);
            for (auto& c : children) c.finish();
            for (auto& sm : sims) sm.stop();
        }

        auto med = [&](int k, double Sample::*field) {
            std::vector<double> v;
            for (const Sample& s : samples[k]) v.push_back(s.*field);
            return median(v);
        };
        double cpu[3], tick[3], rate[3], rss[3], wake[3], ok[3];
        bool allOk = true;
        for (int k = 0; k < 3; ++k) {
            cpu[k] = med(k, &Sample::cpuPct);
            tick[k] = med(k, &Sample::usPerTick);
            rate[k] = med(k, &Sample::ticksPerS);
            rss[k] = med(k, &Sample::rssMiB);
            wake[k] = med(k, &Sample::wakeups);
            ok[k] = samples[k].size() == std::size_t(rounds);
            for (const Sample& s : samples[k]) ok[k] = ok[k] && s.stateOk;
            allOk = allOk && ok[k] > 0;
        }
        healthy = healthy && allOk;
        const std::string n = " (" + std::to_string(rounds) + " x " + fmt(span, "%.0f") + " s)";
        const std::string what = idle ? std::string("idle, connected") : "poll " + interval + " ms";
        row3(what + ": CPU of one core" + n, "%", cpu, "<= ordinary", cpu[0] <= cpu[1] && allOk);
        if (!idle) {
            const bool one = interval == "1";
            row3(what + ": CPU per tick", "us", tick, one ? "<= 1.15 x floor" : "info",
                one ? tick[0] <= 1.15 * tick[2] : true, "%.1f");
            row3(what + ": ticks/s", "1/s", rate, one ? ">= 980" : "info", one ? rate[0] >= 980 : true, "%.1f");
        }
        row3(what + ": RSS at the end", "MiB", rss, "<= ordinary", rss[0] <= rss[1], "%.1f");
        row3(what + ": wake-ups", "1/s", wake, "info", true, "%.0f");
        row3(what + ": shown state = device's, all rounds", "bool", ok, "all", allOk, "%.0f");
    }
    return healthy ? 0 : 1;
}
