#pragma once
// Shared pieces of the benchmarks: the simulator as a child process, the real
// window connected to it, clocks, memory figures and the result rows that
// scripts/bench.sh turns into one table.

#include "Unit1.h"
#include "platform/ErrorReport.h"
#include "procstat.h"

#include <QApplication>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace Bench {

inline std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits a bounded 3 s for a child that was asked to quit, then kills it;
// pid is 0 afterwards.
inline void reapWithin3s(pid_t& pid)
{
    for (int i = 0; i < 300 && pid > 0; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            pid = 0;
        else
            usleep(10000);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
}

// One row of the final table. Tab-separated, so that the script can split it
// without a JSON parser: figure, value, unit, reference, ratio, goal, verdict.
inline void row(const std::string& figure, double value, const std::string& unit, const std::string& reference,
    const std::string& ratio, const std::string& goal, bool pass)
{
    std::printf("ROW\t%s\t%.6g\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), value, unit.c_str(), reference.c_str(),
        ratio.c_str(), goal.c_str(), pass ? "pass" : "MISS");
    std::fflush(stdout);
}

inline std::string fmt(double v, const char* f = "%.3g")
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Which request counts the device keeps, from its "stats:" line.
struct DeviceStats {
    long requests = -1, rejected = -1, replies = -1, bytesIn = -1, clients = -1, pending = -1;
};

// The simulator as a child process. Its stdout carries one log line per
// request (thousands a second while polling), so a thread drains it all the
// time, keeping only the lines we ask for; otherwise the device would block
// on a full pipe and the benchmark would measure that.
class Simulator {
public:
    bool start(const std::string& program, const std::vector<std::string>& flags)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return false;
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<std::string> args{program, "--port", "0"};
            args.insert(args.end(), flags.begin(), flags.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        m_reader = std::thread([this] { drain(); });
        const auto line = waitFor("listening on ", 10000);
        if (!line) return false;
        const auto colon = line->rfind(':');
        m_port = std::atoi(line->c_str() + colon + 1);
        return m_port > 0;
    }

    ~Simulator() { stop(); }

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    void command(const std::string& text)
    {
        const std::string line = text + "\n";
        if (m_stdin >= 0) (void)!write(m_stdin, line.data(), line.size());
    }

    std::optional<std::string> waitFor(const std::string& prefix, int timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
                if (it->rfind(prefix, 0) == 0) {
                    std::string found = *it;
                    m_kept.erase(it);
                    return found;
                }
            }
            if (m_closed || m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
                    if (it->rfind(prefix, 0) == 0) return *it;
                return std::nullopt;
            }
        }
    }

    DeviceStats stats()
    {
        DeviceStats s;
        forget("stats:");
        command("stats");
        const auto line = waitFor("stats:", 5000);
        if (!line) return s;
        auto field = [&](const char* name) {
            const auto at = line->find(std::string(" ") + name + "=");
            return at == std::string::npos ? -1L : std::atol(line->c_str() + at + std::strlen(name) + 2);
        };
        s.requests = field("requests");
        s.rejected = field("rejected");
        s.replies = field("replies");
        s.bytesIn = field("bytes-in");
        s.clients = field("clients");
        s.pending = field("pending");
        return s;
    }

    // The device's state line: "state: outputs=V inputs=V counter0=N counter1=N".
    std::map<std::string, long long> state()
    {
        std::map<std::string, long long> values;
        forget("state:");
        command("status");
        const auto line = waitFor("state:", 5000);
        if (!line) return values;
        std::size_t at = 6;
        while (at < line->size()) {
            const auto eq = line->find('=', at);
            if (eq == std::string::npos) break;
            auto end = line->find(' ', eq);
            if (end == std::string::npos) end = line->size();
            const auto begin = line->rfind(' ', eq) + 1;
            values[line->substr(begin, eq - begin)] = std::atoll(line->substr(eq + 1, end - eq - 1).c_str());
            at = end;
        }
        return values;
    }

    // Drops lines already kept with this prefix, e.g. the state lines that
    // "input" and "counter" answer with, so the next wait sees a fresh one.
    void forget(const std::string& prefix)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_kept, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    long logLines(const std::string& prefix)
    {
        std::lock_guard lock(m_mutex);
        return m_counts[prefix];
    }

    void stop()
    {
        if (m_pid <= 0) return;
        command("quit");
        close(m_stdin);
        m_stdin = -1;
        reapWithin3s(m_pid);
        if (m_reader.joinable()) m_reader.join();
        close(m_stdout);
    }

private:
    void drain()
    {
        std::string pending;
        char buf[65536];
        while (true) {
            const ssize_t got = read(m_stdout, buf, sizeof buf);
            if (got <= 0) break;
            pending.append(buf, std::size_t(got));
            std::size_t start = 0, nl;
            std::lock_guard lock(m_mutex);
            while ((nl = pending.find('\n', start)) != std::string::npos) {
                const std::string_view line(pending.data() + start, nl - start);
                for (const char* p : {"request:", "rejected:", "connected:", "disconnected:", "dropped:", "closing"})
                    if (line.substr(0, std::strlen(p)) == p) ++m_counts[p];
                if (line.substr(0, 8) != "request:" && m_kept.size() < 1000) m_kept.emplace_back(line);
                start = nl + 1;
            }
            pending.erase(0, start);
            m_cv.notify_all();
        }
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_cv.notify_all();
    }

    pid_t m_pid = 0;
    int m_stdin = -1, m_stdout = -1, m_port = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_kept;
    std::map<std::string, long> m_counts;
    bool m_closed = false;
};

// The real window on the offscreen platform, error reports recorded.
class Window {
public:
    // hidden: only for diagnosis, to tell the cost of painting from the rest.
    explicit Window(bool hidden = false)
        : w(std::make_unique<Tzarvo_ascii_client>())
    {
        ErrorReport::setPresenter([this](const QString&, const QString& text) { reports.push_back(text); });
        if (hidden) return;
        w->show();
        (void)QTest::qWaitForWindowExposed(w.get(), 5000);
    }
    ~Window() { ErrorReport::setPresenter({}); }

    // Types address and port like an operator, clicks Connect, waits (bounded).
    bool connectTo(int port)
    {
        w->ed_ip->clear();
        QTest::keyClicks(w->ed_ip, QStringLiteral("127.0.0.1"));
        w->ed_port->clear();
        QTest::keyClicks(w->ed_port, QString::number(port));
        QTest::mouseClick(w->bt_connect, Qt::LeftButton);
        return QTest::qWaitFor([this] { return w->ClientSocket1->active(); }, 5000);
    }

    QString status() const { return w->StatusBar1->simpleText(); }

    std::unique_ptr<Tzarvo_ascii_client> w;
    QStringList reports;
};

inline std::string simPath(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--sim") == 0) return argv[i + 1];
    const char* env = std::getenv("ZARVO_SIM");
    return env ? env : "zarvo-device-sim";
}

inline bool flagArg(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

inline double numberArg(int argc, char** argv, const char* name, double fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
    return fallback;
}

// Runs the event loop for a while. Not QTest::qWait: it sleeps in 10 ms
// steps between rounds of events, which would starve a 1 ms timer.
inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace Bench
