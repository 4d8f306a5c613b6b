// The simulated device under many clients, measured from outside (plain C++
// and POSIX, nothing of Qt in the measuring process):
//  - fairness: 1,000 devices in one process; 500 of them flooded with junk,
//    one connection each writing as fast as the device reads, while a probe
//    asks the last, untouched device "read inputs" on a fresh connection
//    every 20 ms (as `zarvo-ctl get inputs` does): the probe's time before,
//    during and after the flood (goal: p99 <= 10 ms during and after), and
//    the device's RSS before, at its peak and once the flooding connections
//    have closed (goal: back within 5 MiB of before). Three kinds of junk:
//    random bytes, lines with a wrong password (a password guesser), and
//    the shortest lines there are ("GET /" again and again).
//  - scale: 10,000 devices in one process, each polled every second with a
//    round of three requests one after the other (outputs, inputs,
//    counters), as the bridge polls: the device's CPU over a span (goal:
//    <= 50 % of one core at 30,000 requests/s), the rate kept, the reply time.
// --before SIM runs every scenario against an older build first, in the same
// run, so that the two are compared on the same load.
//   zarvo-bench-sim --sim SIM [--before SIM] [--scenario fairness|scale]...
//                   [--seconds S] [--span S] [--devices N]

#include "procstat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string password = "s3cret";

double nowS()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// -1 for no samples, which no goal takes for met.
double percentile(std::vector<double> v, double p)
{
    return v.empty() ? -1 : Bench::percentile(std::move(v), p);
}

std::string fmt(const char* f, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

void row(
    const std::string& figure, double value, const char* unit, const std::string& reference, const char* goal, bool met)
{
    std::printf("ROW\t%s\t%.4g\t%s\t%s\t-\t%s\t%s\n", figure.c_str(), value, unit, reference.c_str(), goal,
        met ? "met" : "MISSED");
    std::fflush(stdout);
}

// -1 when it cannot be read (a live process is never at 0).
double rssMiB(pid_t pid)
{
    const long kib = Bench::rssKiB(pid);
    return kib > 0 ? double(kib) / 1024.0 : -1;
}

// Descriptors for this process and its children: two per device in the
// device process, one per device here. Raising the hard limit needs root.
bool haveDescriptors(rlim_t wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < wanted) {
        rlimit raised{wanted, wanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= wanted;
}

int connectTo(int port, bool nonBlocking)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<in_port_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One zarvo-device-sim process with N devices on free ports; its log read by
// a thread that notes the ports and counts the flooded devices' ends.
class Fleet {
public:
    Fleet(const std::string& path, int devices, int watched)
        : m_devices(devices)
        , m_watched(watched)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) < 0) return;
        const std::string n = std::to_string(devices);
        const double spawned = nowS();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            execl(path.c_str(), path.c_str(), "--devices", n.c_str(), "--port", "0", "--password", password.c_str(),
                static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        m_reader = std::thread([this, fd = out[0]] { readLog(fd); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(
            lock, std::chrono::seconds(120), [this] { return int(m_ports.size()) == m_devices || m_ended; });
        m_startS = nowS() - spawned;
    }
    ~Fleet()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_reader.joinable()) m_reader.join();
    }
    bool ready()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_ports.size()) == m_devices;
    }
    pid_t pid() const { return m_pid; }
    // From the fork to the last "listening on" line: every device bound.
    double startSeconds() const { return m_startS; }
    int port(int k) const { return m_ports[std::size_t(k)]; }
    // "disconnected:" lines of devices 0 .. watched-1 so far.
    int watchedEnds() const { return m_ends.load(); }

private:
    void readLog(int fd)
    {
        std::string pending;
        char buffer[65536];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, std::size_t(got));
            std::size_t from = 0, end;
            while ((end = pending.find('\n', from)) != std::string::npos) {
                take(std::string_view(pending).substr(from, end - from));
                from = end + 1;
            }
            pending.erase(0, from);
        }
        close(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    void take(std::string_view line)
    {
        static constexpr std::string_view listening = "listening on 127.0.0.1:", ended = "disconnected: ",
                                          device = "(device ";
        if (line.substr(0, listening.size()) == listening) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ports.push_back(std::atoi(std::string(line.substr(listening.size())).c_str()));
            m_changed.notify_all();
        } else if (m_watched > 0 && line.substr(0, ended.size()) == ended) {
            const std::size_t at = line.rfind(device);
            if (at != std::string_view::npos
                && std::atoi(std::string(line.substr(at + device.size())).c_str()) < m_watched)
                ++m_ends;
        }
    }

    const int m_devices;
    const int m_watched;
    pid_t m_pid = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_ports;
    bool m_ended = false;
    double m_startS = 0;
    std::atomic<int> m_ends{0};
};

// --- fairness ---

// A fresh connection, "read inputs", its reply: the time in ms, or -1 when
// no right reply came within 5 s.
double probeOnce(int port)
{
    const std::string line = "GET /input?PW=" + password + "&";
    const double t0 = nowS();
    const int fd = connectTo(port, false);
    if (fd < 0) return -1;
    std::string reply;
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
        while (reply.find('\0') == std::string::npos) {
            const int left = int((t0 + 5 - nowS()) * 1000);
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1) break;
            char chunk[256];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, std::size_t(n));
        }
    }
    close(fd);
    const double ms = (nowS() - t0) * 1e3;
    return reply.rfind("input;", 0) == 0 && reply.find('\0') != std::string::npos ? ms : -1;
}

// Connections that write junk as fast as the device takes it, from a thread
// of their own, until stopped; then they close.
class Flood {
public:
    Flood(const std::vector<int>& ports, const char* line)
    {
        if (line) {
            while (m_junk.size() < 65536) m_junk += line;
        } else {
            std::mt19937 random(7);
            m_junk.resize(65536);
            for (char& c : m_junk) c = static_cast<char>(random() & 0xff);
        }
        for (const int port : ports) m_fds.push_back(connectTo(port, true));
        m_thread = std::thread([this] { run(); });
    }
    ~Flood() { stop(); }
    bool connected() const { return std::find(m_fds.begin(), m_fds.end(), -1) == m_fds.end(); }
    double sentMiB() const { return double(m_sent.load()) / 1048576.0; }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (int& fd : m_fds)
            if (fd >= 0) close(std::exchange(fd, -1));
    }

private:
    void run()
    {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        std::vector<std::size_t> offset(m_fds.size());
        for (std::size_t i = 0; i < m_fds.size(); ++i) {
            if (m_fds[i] < 0) continue;
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, m_fds[i], &ev);
        }
        epoll_event events[256];
        while (!m_stop) {
            const int got = epoll_wait(ep, events, 256, 50);
            for (int e = 0; e < got; ++e) {
                const std::size_t i = events[e].data.u64;
                // From where the last write stopped, so that lines stay whole.
                const ssize_t n = send(m_fds[i], m_junk.data() + offset[i], m_junk.size() - offset[i], MSG_NOSIGNAL);
                if (n > 0) {
                    offset[i] = (offset[i] + std::size_t(n)) % m_junk.size();
                    m_sent += std::uint64_t(n);
                } else if (n < 0 && errno != EAGAIN) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, m_fds[i], nullptr);
                }
            }
        }
        close(ep);
    }

    std::string m_junk;
    std::vector<int> m_fds;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_sent{0};
};

struct Phase {
    std::vector<double> ms;
    int failed = 0;
    double p(double q) const { return percentile(ms, q); }
    std::string text() const
    {
        return std::to_string(ms.size()) + " samples, p50 " + fmt("%.2f", p(50)) + " ms, p99 " + fmt("%.2f", p(99))
            + " ms, max " + fmt("%.2f", ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end())) + " ms, "
            + std::to_string(failed) + " without an answer";
    }
};

struct FairnessResult {
    bool ran = false;
    Phase idle, during, after;
    double rssBefore = 0, rssPeak = 0, rssAfter = 0, endsSeenS = -1, floodMiB = 0, cpuDuring = 0;
};

// Probes every 20 ms for `seconds`, sampling RSS; a sample that got no
// answer counts as 5 s.
void probeFor(double seconds, int port, pid_t pid, Phase& phase, double& rssPeak)
{
    const double end = nowS() + seconds;
    while (nowS() < end) {
        const double ms = probeOnce(port);
        if (ms < 0) ++phase.failed;
        phase.ms.push_back(ms < 0 ? 5000 : ms);
        rssPeak = std::max(rssPeak, rssMiB(pid));
        usleep(20000);
    }
}

FairnessResult fairness(const std::string& sim, int devices, const char* lines, double seconds)
{
    FairnessResult r;
    const int flooded = devices / 2;
    Fleet fleet(sim, devices, flooded);
    if (!fleet.ready()) {
        std::fprintf(stderr, "%s did not start %d devices\n", sim.c_str(), devices);
        return r;
    }
    r.ran = true;
    const int probe = fleet.port(devices - 1);
    double ignored = 0;
    probeFor(2, probe, fleet.pid(), r.idle, ignored);
    r.rssBefore = rssMiB(fleet.pid());
    r.rssPeak = r.rssBefore;
    std::vector<int> ports;
    for (int k = 0; k < flooded; ++k) ports.push_back(fleet.port(k));
    {
        Flood flood(ports, lines);
        if (!flood.connected()) std::fprintf(stderr, "not every flooding connection was made\n");
        const double c0 = Bench::schedstatSeconds(fleet.pid()), t0 = nowS();
        probeFor(seconds, probe, fleet.pid(), r.during, r.rssPeak);
        r.cpuDuring = (Bench::schedstatSeconds(fleet.pid()) - c0) / (nowS() - t0) * 100;
        r.floodMiB = flood.sentMiB();
        flood.stop();
    }
    const double closed = nowS();
    const double end = closed + seconds;
    while (nowS() < end) {
        const double ms = probeOnce(probe);
        if (ms < 0) ++r.after.failed;
        r.after.ms.push_back(ms < 0 ? 5000 : ms);
        r.rssPeak = std::max(r.rssPeak, rssMiB(fleet.pid()));
        if (r.endsSeenS < 0 && fleet.watchedEnds() >= flooded) r.endsSeenS = nowS() - closed;
        usleep(20000);
    }
    // The flooded connections have closed once the device has read what
    // they had sent (their clients' buffers included): only then is their
    // memory free. Waited for up to a minute.
    for (int i = 0; i < 600 && fleet.watchedEnds() < flooded; ++i) usleep(100000);
    if (r.endsSeenS < 0 && fleet.watchedEnds() >= flooded) r.endsSeenS = nowS() - closed;
    usleep(1000000);
    r.rssAfter = rssMiB(fleet.pid());
    return r;
}

void reportFairness(const std::string& sim, const std::string& before, int devices, double seconds)
{
    struct Junk {
        const char* name;
        const char* line; // repeated; random bytes when null
    };
    for (const Junk& kind : {Junk{"random bytes", nullptr}, Junk{"wrong-password lines", "GET /input?PW=guess&"},
             Junk{"shortest lines", "GET /"}}) {
        const char* junk = kind.name;
        const char* lines = kind.line;
        FairnessResult old;
        if (!before.empty()) old = fairness(before, devices, lines, seconds);
        const FairnessResult now = fairness(sim, devices, lines, seconds);
        for (const auto& [name, res] :
            {std::pair{"before", static_cast<const FairnessResult*>(&old)}, std::pair{"after", &now}}) {
            if (!res->ran) continue;
            std::printf("fairness, %s, %s: %d devices, %d flooded (%.0f MiB sent in %.0f s, device CPU %.0f %%)\n"
                        "  idle:   %s\n  during: %s\n  after:  %s\n"
                        "  RSS %.1f MiB before, peak %.1f, %.1f 1 s after the flooded devices' ends, seen %.1f s "
                        "after the flood stopped (-1: not within 70 s)\n",
                name, junk, devices, devices / 2, res->floodMiB, seconds, res->cpuDuring, res->idle.text().c_str(),
                res->during.text().c_str(), res->after.text().c_str(), res->rssBefore, res->rssPeak, res->rssAfter,
                res->endsSeenS);
        }
        if (!now.ran) {
            row(std::string("sim fairness, ") + junk, 0, "-", "-", "-", false);
            continue;
        }
        const std::string label
            = std::string(" (") + junk + ", " + std::to_string(devices / 2) + " of " + std::to_string(devices) + ")";
        const auto was
            = [&](const Phase& p) { return old.ran ? "before " + fmt("%.1f ms", p.p(99)) + "; " : std::string(); };
        row("sim: get inputs p99 during the flood" + label, now.during.p(99), "ms",
            was(old.during) + "idle " + fmt("%.2f ms", now.idle.p(99)), "<= 10 ms",
            now.during.p(99) <= 10 && now.during.failed == 0);
        row("sim: get inputs p99 in the 10 s after" + label, now.after.p(99), "ms", was(old.after) + "", "<= 10 ms",
            now.after.p(99) <= 10 && now.after.failed == 0);
        row("sim: RSS once the flood has closed" + label, now.rssAfter, "MiB",
            (old.ran ? "before " + fmt("%.1f MiB", old.rssAfter) + "; " : std::string()) + "at the start "
                + fmt("%.1f MiB", now.rssBefore) + ", peak " + fmt("%.1f MiB", now.rssPeak),
            "<= start + 5 MiB", now.rssAfter <= now.rssBefore + 5);
    }
}

// --- scale ---

struct ScaleResult {
    bool ran = false;
    double cpuPercent = 0, requestsPerS = 0, rssMiB = 0, startS = 0;
    std::vector<double> replyMs;
    long unanswered = 0;
};

// Polls every device once per interval, a round of three requests one after
// the other, one epoll loop (as bench/bridge_floor.c does), for a warm-up
// and then the span over which the device's CPU is taken.
ScaleResult scale(const std::string& sim, int devices, double span)
{
    ScaleResult r;
    Fleet fleet(sim, devices, 0);
    if (!fleet.ready()) {
        std::fprintf(stderr, "%s did not start %d devices\n", sim.c_str(), devices);
        return r;
    }
    r.startS = fleet.startSeconds();
    const std::string lines[3]
        = {"GET /output?PW=" + password + "&", "GET /input?PW=" + password + "&", "GET /counter?PW=" + password + "&"};
    struct Device {
        int fd;
        int step = 0; // 0 idle, 1..3 waiting for the reply to that request
        double due;
        double sentAt = 0;
    };
    std::vector<Device> polled;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const double interval = 1.0, start = nowS();
    for (int k = 0; k < devices; ++k) {
        const int fd = connectTo(fleet.port(k), false);
        if (fd < 0) {
            std::fprintf(stderr, "cannot connect to device %d: %s\n", k, std::strerror(errno));
            close(ep);
            for (const Device& d : polled) close(d.fd);
            return r;
        }
        polled.push_back({fd, 0, start + 1 + interval * k / devices});
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = std::uint32_t(k);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    r.ran = true;
    const auto ask = [&](Device& d, double now) {
        d.sentAt = now;
        send(d.fd, lines[d.step - 1].data(), lines[d.step - 1].size(), MSG_NOSIGNAL);
    };
    const double warmUp = nowS() + 4, end = warmUp + span;
    double c0 = -1, t0 = 0;
    long replies = 0;
    std::size_t next = 0;
    epoll_event events[256];
    char buffer[4096];
    for (double now = nowS(); now < end; now = nowS()) {
        if (c0 < 0 && now >= warmUp) {
            c0 = Bench::schedstatSeconds(fleet.pid());
            t0 = now;
            replies = 0;
            r.replyMs.clear();
        }
        for (; polled[next].due <= now; next = (next + 1) % polled.size()) {
            Device& d = polled[next];
            if (d.step == 0) {
                d.step = 1;
                ask(d, now);
            } else {
                ++r.unanswered; // still waiting from the last round
            }
            d.due += interval;
        }
        const int wait = std::max(0, int((polled[next].due - now) * 1000));
        const int got = epoll_wait(ep, events, 256, std::min(wait, int((end - now) * 1000) + 1));
        const double at = nowS();
        for (int e = 0; e < got; ++e) {
            Device& d = polled[events[e].data.u32];
            const ssize_t n = recv(d.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::fprintf(stderr, "device %u closed the connection\n", events[e].data.u32);
                epoll_ctl(ep, EPOLL_CTL_DEL, d.fd, nullptr);
                continue;
            }
            if (d.step == 0 || !std::memchr(buffer, '\0', std::size_t(n))) continue;
            ++replies;
            r.replyMs.push_back((at - d.sentAt) * 1e3);
            if (++d.step > 3)
                d.step = 0;
            else
                ask(d, at);
        }
    }
    const double seconds = nowS() - t0;
    r.cpuPercent = (Bench::schedstatSeconds(fleet.pid()) - c0) / seconds * 100;
    r.requestsPerS = double(replies) / seconds;
    r.rssMiB = rssMiB(fleet.pid());
    close(ep);
    for (const Device& d : polled) close(d.fd);
    return r;
}

void reportScale(const std::string& sim, const std::string& before, int devices, double span)
{
    // The device process needs two descriptors per device (a listener and
    // the poller's connection) and a few of its own. Where the hard limit
    // cannot be raised (CAP_SYS_RESOURCE) as many devices as fit are polled,
    // and the figures name that number.
    if (!haveDescriptors(rlim_t(devices) * 2 + 64)) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const int fit = int((limit.rlim_max - 64) / 2);
        std::printf("scale: the descriptor limit is %llu and cannot be raised here: %d devices instead of %d\n",
            static_cast<unsigned long long>(limit.rlim_max), fit, devices);
        devices = fit;
    }
    ScaleResult old;
    if (!before.empty()) old = scale(before, devices, span);
    const ScaleResult now = scale(sim, devices, span);
    for (const auto& [name, res] :
        {std::pair{"before", static_cast<const ScaleResult*>(&old)}, std::pair{"after", &now}}) {
        if (!res->ran) continue;
        std::printf("scale, %s: %d devices x 1 s: device CPU %.1f %% of a core, %.0f requests/s answered, reply "
                    "p50 %.3f ms, p99 %.3f ms, %ld rounds not done within their second, RSS %.1f MiB\n",
            name, devices, res->cpuPercent, res->requestsPerS, percentile(res->replyMs, 50),
            percentile(res->replyMs, 99), res->unanswered, res->rssMiB);
    }
    const std::string label = std::to_string(devices) + " devices x 1 s";
    if (!now.ran) {
        row("sim CPU, " + label, 0, "-", "did not start", "-", false);
        return;
    }
    const double wanted = devices * 3.0;
    row("sim CPU, " + label + " (" + fmt("%.0f", wanted) + " requests/s)", now.cpuPercent, "% of a core",
        old.ran ? "before " + fmt("%.1f %%", old.cpuPercent) : "-", "<= 50 %",
        now.cpuPercent <= 50 && now.requestsPerS >= wanted * 0.99);
    row("sim requests answered per second, " + label, now.requestsPerS, "/s",
        old.ran ? "before " + fmt("%.0f /s", old.requestsPerS) : "-", ">= 99 % of asked",
        now.requestsPerS >= wanted * 0.99);
    // --port 0 made the kernel search its ephemeral ports at every bind:
    // 4.5 to 11.9 s for 10,000 devices.
    row("sim start, " + std::to_string(devices) + " devices on --port 0", now.startS, "s",
        old.ran ? "before " + fmt("%.2f s", old.startS) : "-", "< 1 s", now.startS < 1);
    row("sim reply time p99, " + label, percentile(now.replyMs, 99), "ms",
        old.ran ? "before " + fmt("%.2f ms", percentile(old.replyMs, 99)) : "-", "info", true);
}

} // namespace

int main(int argc, char** argv)
{
    std::string sim, before;
    std::vector<std::string> scenarios;
    double seconds = 10, span = 20;
    int devices = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--sim")
            sim = argv[i + 1];
        else if (a == "--before")
            before = argv[i + 1];
        else if (a == "--scenario")
            scenarios.push_back(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--span")
            span = std::atof(argv[i + 1]);
        else if (a == "--devices")
            devices = std::atoi(argv[i + 1]);
    }
    if (sim.empty()) {
        std::fputs("usage: zarvo-bench-sim --sim SIM [--before SIM] [--scenario fairness|scale]... [--seconds S] "
                   "[--span S] [--devices N]\n",
            stderr);
        return 2;
    }
    if (scenarios.empty()) scenarios = {"fairness", "scale"};
    signal(SIGPIPE, SIG_IGN);
    haveDescriptors(4096);
    for (const std::string& s : scenarios) {
        if (s == "fairness")
            reportFairness(sim, before, devices > 0 ? devices : 1000, seconds);
        else if (s == "scale")
            reportScale(sim, before, devices > 0 ? devices : 10000, span);
    }
    return 0;
}
