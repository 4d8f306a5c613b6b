#pragma once
// The tests' own device: a real listening socket on loopback, served by a
// thread of its own with non-blocking POSIX sockets, so that it speaks the
// moment a connection comes and keeps its pauses exactly, whatever the
// test's event loop does, and serves a window in the test's own thread as
// well as zarvo-ctl or zarvo-bridge in a process of their own.
//
// A connection first gets `onAccept`, then plays the script, in the manner
// of kimap's fake server:
//
//   C: GET /output?PW=&     the client must send these bytes next
//   S: output;3\0           the device writes these
//   W: 150                  the device waits 150 ms
//   X                       the device closes the connection
//   P                       the device stops (it reads nothing) until the
//                           test's next play()
//
// and then answers each request line with the pieces `answer` gives for it
// (each after its pause; one that says close closes the connection), with
// what the test gives send() in between. Bytes
// take \0, \n, \r, \\ and \xHH. Request lines are cut as the device cuts
// them: "GET /NAME?PW=" + its password + "&", and "State=ON&" or
// "State=OFF&" after a switch, so that a password with '&', '=' or blanks
// stays inside its line. What the client sent that the script did not
// expect is kept in mismatch(); a test checks it is empty.

#include <QByteArrayList>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace Fake {

inline QByteArray unescaped(QByteArrayView text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == '0')
            out += '\0';
        else if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(text.sliced(i + 1, 2).toByteArray().toInt(nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// The length of the request line at the start of `bytes`, or 0 while it has
// not all come. A line with another password than the device's ends at its
// first '&'; bytes before a "GET /" are a line of their own.
inline qsizetype requestLength(const QByteArray& bytes, const QByteArray& password)
{
    if (!bytes.startsWith("GET /")) return std::max<qsizetype>(0, bytes.indexOf("GET /"));
    const qsizetype query = bytes.indexOf("?PW=");
    if (query < 0) return 0;
    const qsizetype start = query + 4;
    const QByteArray own = password + '&';
    const QByteArray rest = bytes.mid(start);
    qsizetype end;
    if (rest.startsWith(own))
        end = start + own.size();
    else if (own.startsWith(rest))
        return 0; // its own password, not all here yet
    else if ((end = bytes.indexOf('&', start)) < 0)
        return 0;
    else
        ++end;
    if (!bytes.startsWith("GET /outputaccess")) return end;
    const QByteArray state = bytes.mid(end);
    for (const QByteArray& ending : {QByteArray("State=ON&"), QByteArray("State=OFF&")}) {
        if (state.startsWith(ending)) return end + ending.size();
        if (ending.startsWith(state)) return 0;
    }
    return end;
}

} // namespace Fake

class FakeDevice {
public:
    struct Piece {
        int pauseMs = 0;
        QByteArray bytes;
        bool close = false; // after the bytes
    };
    using Answer = std::function<QList<Piece>(const QByteArray& request)>;
    struct Options {
        QByteArray password; // the device's, for cutting the request lines
        Answer answer;       // after the script; none: the rest is only kept (rest())
        QByteArray onAccept;
        QByteArray address = "127.0.0.1"; // or "::1"
        int receiveBuffer = 0;            // small: a client that sends and is not read fills it soon
    };

    explicit FakeDevice(QByteArrayList script)
        : FakeDevice(std::move(script), Options())
    {
    }
    FakeDevice(QByteArrayList script, Options options)
        : m_script(std::move(script))
        , m_options(std::move(options))
    {
        listen();
        if (m_port) m_thread = std::thread([this] { serve(); });
    }
    explicit FakeDevice(Options options)
        : FakeDevice(QByteArrayList{}, std::move(options))
    {
    }
    // A device that answers each request with `answer`'s reply, ended by a
    // NUL as the device ends them; nothing when it is empty.
    static Options answering(std::function<QByteArray(const QByteArray&)> answer, QByteArray password = {})
    {
        Options o;
        o.password = std::move(password);
        o.answer = [answer = std::move(answer)](const QByteArray& request) {
            const QByteArray reply = answer(request);
            return reply.isEmpty() ? QList<Piece>{} : QList<Piece>{{0, reply + '\0'}};
        };
        return o;
    }
    ~FakeDevice()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
        if (m_peer >= 0) ::close(m_peer);
        if (m_listener >= 0) ::close(m_listener);
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // 0 when it could not listen (no IPv6 loopback, say).
    quint16 port() const { return m_port; }

    // Lets the script go on to its next P (or its end) and waits for it
    // there, the test's event loop running meanwhile; the first call waits
    // for what comes before the first P. False when no client came, or a
    // step could not be done, within `ms`.
    bool play(int ms = 5000)
    {
        {
            std::lock_guard lock(m_mutex);
            m_stepMs = ms;
            m_released = m_plays++;
        }
        m_changed.notify_all();
        const int wanted = m_plays;
        return QTest::qWaitFor(
                   [&] {
                       std::lock_guard lock(m_mutex);
                       return m_failed || m_played >= wanted;
                   },
                   ms)
            && !failed();
    }

    // What the client sent beyond the script so far.
    QByteArray rest()
    {
        std::lock_guard lock(m_mutex);
        return m_got;
    }
    QByteArray mismatch()
    {
        std::lock_guard lock(m_mutex);
        return m_mismatch;
    }
    // Every request line that reached `answer`, in order.
    QByteArrayList requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Bytes the device sends unasked, between its answers; false (and
    // nothing queued) while 64 KiB are still waiting to go.
    bool send(const QByteArray& bytes)
    {
        std::lock_guard lock(m_mutex);
        if (m_unasked.size() >= 65536) return false;
        m_unasked += bytes;
        return true;
    }

    // While the script stands at a P: reads what the client sent, until
    // 100 ms pass without more.
    QByteArray drain()
    {
        int peer;
        {
            std::lock_guard lock(m_mutex);
            peer = m_peer;
        }
        QByteArray got;
        for (int round = 0, idle = 0; round < 20000 && idle < 20 && peer >= 0; ++round) {
            char buffer[65536];
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, n);
                idle = 0;
            } else {
                QTest::qWait(5);
                ++idle;
            }
        }
        return got;
    }

    // The three reads the window sends on connect, with this password.
    static QByteArrayList connectReads(const QByteArray& password = {})
    {
        return {"C: GET /output?PW=" + password + "&", "C: GET /input?PW=" + password + "&",
            "C: GET /counter?PW=" + password + "&"};
    }

private:
    static constexpr int pollMs = 50; // every wait is this short, so the thread sees m_stop soon

    void listen()
    {
        const bool v6 = m_options.address.contains(':');
        m_listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_listener < 0) return;
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const int buffer = m_options.receiveBuffer;
        if (buffer > 0) ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_storage address{};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, m_options.address.constData(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, m_options.address.constData(), &a->sin_addr);
            length = sizeof *a;
        }
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (::bind(m_listener, any, length) != 0 || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, any, &length) != 0)
            return;
        m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }

    bool stopped()
    {
        std::lock_guard lock(m_mutex);
        return m_stop;
    }
    bool failed()
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }
    bool ready(int fd, short events)
    {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, pollMs) > 0;
    }
    void fail(const QByteArray& why = {})
    {
        std::lock_guard lock(m_mutex);
        m_failed = true;
        m_mismatch += why;
    }
    // Sleeps `ms`, in short naps.
    void pause(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopped() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(pollMs), until - std::chrono::steady_clock::now()));
    }
    // Reads what has come into m_pending; false when the peer closed.
    bool read(int fd)
    {
        if (!ready(fd, POLLIN)) return true;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) m_pending.append(chunk, n);
        return n > 0 || (n < 0 && errno == EAGAIN);
    }
    bool write(int fd, const QByteArray& bytes)
    {
        qsizetype sent = 0;
        for (int waits = 0; sent < bytes.size() && waits < 2000 && !stopped(); ++waits) {
            if (!ready(fd, POLLOUT)) continue;
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) sent += n;
        }
        return sent == bytes.size();
    }

    void serve()
    {
        for (int connections = 0; connections < 16 && !stopped();) {
            if (!ready(m_listener, POLLIN)) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            m_pending.clear();
            {
                std::lock_guard lock(m_mutex);
                if (m_peer >= 0) ::close(m_peer);
                m_peer = fd;
            }
            const bool first = connections++ == 0;
            if (!write(fd, m_options.onAccept) || !playScript(fd, first)) continue;
            converse(fd);
        }
    }

    // The script on one connection; false when it closed the connection or
    // could not go on. Only the first connection stops at the P lines.
    bool playScript(int fd, bool first)
    {
        int segment = 0;
        for (const QByteArray& line : m_script) {
            if (line == "P") {
                if (!first) continue;
                std::unique_lock lock(m_mutex);
                m_played = ++segment;
                m_changed.wait(lock, [&] { return m_stop || m_released >= segment; });
                if (m_stop) return false;
                continue;
            }
            const QByteArray bytes = Fake::unescaped(QByteArrayView(line).sliced(std::min<qsizetype>(3, line.size())));
            if (line.startsWith("C: ")) {
                int stepMs;
                {
                    std::lock_guard lock(m_mutex);
                    stepMs = m_stepMs;
                }
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs);
                while (m_pending.size() < bytes.size() && std::chrono::steady_clock::now() < until && !stopped())
                    if (!read(fd)) break;
                if (!m_pending.startsWith(bytes)) {
                    fail("expected '" + bytes + "', got '" + m_pending + "'");
                    return false;
                }
                m_pending.remove(0, bytes.size());
            } else if (line.startsWith("S: ")) {
                if (!write(fd, bytes)) {
                    fail("could not write '" + bytes + "'");
                    return false;
                }
            } else if (line.startsWith("W: ")) {
                pause(bytes.toInt());
            } else if (line == "X") {
                ::shutdown(fd, SHUT_RDWR);
                if (first) done(segment + 1);
                return false;
            }
        }
        if (first) done(segment + 1);
        return true;
    }
    // The script has ended: every later play() returns at once.
    void done(int segments)
    {
        std::lock_guard lock(m_mutex);
        m_played = segments + (1 << 20);
        if (!m_options.answer) m_got += std::exchange(m_pending, {});
    }

    // After the script: each request answered, or (without `answer`) what
    // comes kept for rest(), until the peer closes.
    void converse(int fd)
    {
        for (int waits = 0; waits < 4000 && !stopped(); ++waits) {
            QByteArray unasked;
            {
                std::lock_guard lock(m_mutex);
                unasked = std::exchange(m_unasked, {});
            }
            if (!write(fd, unasked) || !read(fd)) return;
            if (!m_options.answer) {
                std::lock_guard lock(m_mutex);
                m_got += m_pending;
                m_pending.clear();
                continue;
            }
            qsizetype length;
            while ((length = Fake::requestLength(m_pending, m_options.password)) > 0) {
                const QByteArray request = m_pending.left(length);
                m_pending.remove(0, length);
                {
                    std::lock_guard lock(m_mutex);
                    m_requests += request;
                }
                for (const Piece& piece : m_options.answer(request)) {
                    pause(piece.pauseMs);
                    if (!write(fd, piece.bytes)) return;
                    if (piece.close) {
                        ::shutdown(fd, SHUT_RDWR);
                        return;
                    }
                }
            }
        }
    }

    const QByteArrayList m_script;
    const Options m_options;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    QByteArray m_pending; // the thread's alone

    std::mutex m_mutex; // guards what follows
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_failed = false;
    int m_stepMs = 5000;
    int m_plays = 0;    // play() calls so far
    int m_released = 0; // the segment the script may run up to
    int m_played = 0;   // the segments done
    int m_peer = -1;
    QByteArray m_got, m_mismatch, m_unasked;
    QByteArrayList m_requests;
};
