#pragma once
// The one log of the project's programs (zarvo-ctl, the bridge, the
// simulated device): one line format, one rule for masking the device's
// password in bytes that came from outside, one rate limit for events that
// repeat.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

// Bytes from outside (a device's reply, a line a client sent) quoted for a
// log line: the password masked as "***", then made printable and cut as
// escaped() does (\xHH, at most `longest` bytes and the length). Masked is
// the whole password, and any 4 or more consecutive bytes of it (a line cut
// in two carries such pieces); a password shorter than 4 bytes only whole.
// One mask per stream of bytes (a connection): a piece of the password at
// the end of one quote and the rest at the start of the next are one run,
// so the password split over two replies is masked too, as far as the
// second quote reaches. At most 3 bytes of it are ever shown in a row.
class PasswordMask {
public:
    static constexpr std::size_t shortestPiece = 4;

    explicit PasswordMask(std::string password = {})
        : m_password(std::move(password))
    {
    }
    std::string quote(std::string_view bytes, std::size_t longest = 80);

private:
    std::string m_password;
    std::string m_tail; // the last bytes quoted, as many as may begin a run
};

// Lines "PROGRAM: TEXT" (just "TEXT" for an empty program name), each in
// one write, so that lines of several writers never interleave; journald
// and syslog add the time. A line with a key (a device and a kind of event,
// "d1 offline") is written at most once per ratePeriod for that key: the
// first at once, the others counted, and when the period is over the last
// of them with "… and N more like it" for the rest; a key that stays quiet
// for a period starts afresh.
class Log {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds ratePeriod{10};

    explicit Log(std::string program, int fd = STDERR_FILENO, std::function<Clock::time_point()> now = &Clock::now);

    void line(std::string_view text);
    void line(std::string_view key, std::string_view text);

    // When flush() has the end of a burst to tell; the program wakes then.
    std::optional<Clock::time_point> deadline() const;
    // Writes what the bursts that are over held back.
    void flush();

private:
    struct Burst {
        Clock::time_point until; // the end of the period of the last line written
        std::size_t held = 0;    // lines held back since
        std::string last;        // the last of them
    };
    void write(std::string_view text);
    void endBurst(const std::string& key, Burst& burst, Clock::time_point now);

    std::string m_program;
    int m_fd;
    std::function<Clock::time_point()> m_now;
    std::map<std::string, Burst, std::less<>> m_bursts;
    std::set<std::pair<Clock::time_point, std::string>> m_due; // bursts holding lines back, by their end
};
