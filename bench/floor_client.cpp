// The floor of the three-way benchmark: the same exchange as the window
// with no GUI and no Qt. A timerfd on the polling interval, three request
// lines a tick as three sends, the replies read as they come and applied to
// a plain state through the same protocol code (ReplyFramer, parseReplies).
// Same command line and stdin commands as zarvo-bench-client-probe.

#include "zarvo/Protocol.h"
#include "zarvo/ReplyReader.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The loop stops one short of argc, so a name given last, without a value, yields the fallback.
// The first match wins.
const char* arg(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// The monotonic clock keeps the waits below right when the wall clock is set.
std::int64_t nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Arms the timer for a first tick one interval from now, or disarms it with 0, since an all-zero
// it_value stops a timerfd. tv_nsec must stay below a second, hence the split: 1500 ms becomes 1 s
// and 500000000 ns.
void setInterval(int fd, long ms)
{
    itimerspec period{};
    period.it_interval.tv_sec = ms / 1000;
    period.it_interval.tv_nsec = (ms % 1000) * 1000000;
    period.it_value = period.it_interval;
    timerfd_settime(fd, 0, &period, nullptr);
}

struct Shown {
    bool output0 = false, output1 = false, input0 = false, input1 = false;
    std::string counter0 = "0", counter1 = "0";

    // A field the replies did not mention is empty in the changes and keeps its last value here.
    void apply(const ReplyChanges& c)
    {
        if (c.output0) output0 = *c.output0;
        if (c.output1) output1 = *c.output1;
        if (c.input0) input0 = *c.input0;
        if (c.input1) input1 = *c.input1;
        if (c.counter0) counter0 = *c.counter0;
        if (c.counter1) counter1 = *c.counter1;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const int port = std::atoi(arg(argc, argv, "--port", "0"));
    const std::string password = arg(argc, argv, "--password", "");
    const std::string interval = arg(argc, argv, "--interval", "1");
    // Zero leaves the timer disarmed, so an idle run connects and then sends nothing.
    const long ms = interval == "idle" ? 0 : std::atol(interval.c_str());

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(std::uint16_t(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) return 2;
    // Without TCP_NODELAY the second and third small send of a tick could be held back until the
    // first is acknowledged.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tfd < 0) return 2;
    setInterval(tfd, ms);
    const std::string lines[3] = {requestLine(Request::ReadOutputs, password),
        requestLine(Request::ReadInputs, password), requestLine(Request::ReadBothCounters, password)};
    std::printf("ready\n");
    std::fflush(stdout);

    Shown shown;
    ReplyReader reader;
    // Below zero means that no report is pending.
    std::int64_t reportAt = -1;
    const std::int64_t giveUp = nowMs() + 600000; // bounded, as the probe
    std::string buf(64 * 1024, '\0');
    while (nowMs() < giveUp) {
        pollfd fds[3] = {{tfd, POLLIN, 0}, {fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // The wait is the nearest of three ends: 1 s, the reader's deadline and the pending
        // report. With a deadline in 5 ms and a report in 300 ms, poll gets 5; a moment already
        // past gives 0. The deadline is rounded up, as rounding down would wake poll early and
        // spin until it is reached. The 1 s cap lets the loop look at giveUp even when nothing
        // happens.
        int timeout = 1000;
        const auto due = reader.deadline();
        const std::int64_t waitEnds = due
            ? nowMs() + std::chrono::ceil<std::chrono::milliseconds>(*due - ReplyReader::Clock::now()).count()
            : -1;
        for (std::int64_t at : {waitEnds, reportAt})
            if (at >= 0) timeout = int(std::max<std::int64_t>(0, std::min<std::int64_t>(timeout, at - nowMs())));
        if (::poll(fds, 3, timeout) < 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint64_t expirations = 0;
            // One read takes all expirations since the last, so ticks missed while busy give one
            // round of requests and not a burst.
            if (::read(tfd, &expirations, sizeof expirations) == sizeof expirations)
                for (const std::string& line : lines)
                    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return 4;
        }
        // A hang-up or error also goes to recv, which then reports the end and leads to exit code
        // 4.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
            if (got <= 0) return 4;
            shown.apply(
                combined(reader.feed(std::string_view(buf.data(), std::size_t(got)), ReplyReader::Clock::now())));
        }
        // Runs on every pass, since a poll that merely timed out may mean the reader's deadline
        // has come.
        shown.apply(combined(reader.expire(ReplyReader::Clock::now())));
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char cmd[256];
            const ssize_t got = ::read(STDIN_FILENO, cmd, sizeof cmd - 1);
            if (got <= 0) break;
            cmd[got] = 0;
            if (std::strstr(cmd, "stop")) {
                // Polling stops at once, while the loop goes on for 300 ms to take in replies
                // still under way. A quit within that time ends the program without the report.
                setInterval(tfd, 0);
                reportAt = nowMs() + 300;
            }
            if (std::strstr(cmd, "quit")) break;
        }
        if (reportAt >= 0 && nowMs() >= reportAt) {
            reportAt = -1;
            // Each pair is packed as bits: the first set gives 1, the second 2, both 3. The
            // connection is given as a constant because one seen to fail has already ended the
            // program.
            std::printf("state outputs=%d inputs=%d counter0=%s counter1=%s connected=1\n",
                (shown.output0 ? 1 : 0) | (shown.output1 ? 2 : 0), (shown.input0 ? 1 : 0) | (shown.input1 ? 2 : 0),
                shown.counter0.c_str(), shown.counter1.c_str());
            std::fflush(stdout);
        }
    }
    ::close(tfd);
    ::close(fd);
    return 0;
}
