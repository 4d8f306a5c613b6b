#include "zarvo/Log.h"

#include "zarvo/Escape.h"

#include <algorithm>

namespace {

// The longest run at text[at] that occurs somewhere in the password. Log
// quotes are short, so the plain search does.
std::size_t runAt(std::string_view text, std::size_t at, std::string_view password)
{
    std::size_t best = 0;
    for (std::size_t from = 0; from < password.size(); ++from) {
        std::size_t n = 0;
        while (at + n < text.size() && from + n < password.size() && text[at + n] == password[from + n]) ++n;
        best = std::max(best, n);
    }
    return best;
}

} // namespace

std::string PasswordMask::quote(std::string_view bytes, std::size_t longest)
{
    const std::string_view shown = bytes.substr(0, longest);
    std::string masked;
    if (m_password.empty()) {
        masked.assign(shown);
    } else {
        const std::size_t shortest = std::min(shortestPiece, m_password.size());
        // The tail of the last quote is looked at again, so that a run that
        // began there is found whole; only what lies in this quote is written.
        const std::string text = m_tail + std::string(shown);
        const std::size_t from = m_tail.size();
        masked.reserve(shown.size());
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t run = runAt(text, at, m_password);
            if (run >= shortest) {
                if (at + run > from) masked += "***";
                at += run;
            } else {
                if (at >= from) masked += text[at];
                ++at;
            }
        }
        // What follows continues the bytes, not the part of them shown.
        const std::string_view end = bytes.size() > longest ? bytes : std::string_view(text);
        const std::size_t keep = std::min(end.size(), m_password.size() - 1);
        m_tail.assign(end.substr(end.size() - keep));
    }
    std::string out = escaped(masked, {}, masked.size());
    if (bytes.size() > longest) out += "\u2026 (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

Log::Log(std::string program, int fd, std::function<Clock::time_point()> now)
    : m_program(std::move(program))
    , m_fd(fd)
    , m_now(std::move(now))
{
}

void Log::write(std::string_view text)
{
    std::string out;
    out.reserve(m_program.size() + text.size() + 3);
    if (!m_program.empty()) out.append(m_program).append(": ");
    out.append(text).append("\n");
    // A failed write (the log gone) is nothing a program could report anywhere.
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(m_fd, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

void Log::line(std::string_view text)
{
    write(text);
}

void Log::line(std::string_view key, std::string_view text)
{
    const Clock::time_point now = m_now();
    auto it = m_bursts.find(key);
    if (it == m_bursts.end()) it = m_bursts.emplace(std::string(key), Burst{}).first;
    Burst& burst = it->second;
    if (burst.held > 0 && now >= burst.until) endBurst(it->first, burst, now);
    if (now >= burst.until) {
        write(text);
        burst = Burst{now + ratePeriod, 0, {}};
        return;
    }
    if (burst.held++ == 0) m_due.emplace(burst.until, it->first);
    burst.last.assign(text);
}

// The period is over: the lines held back are told in one, which starts a
// period of its own.
void Log::endBurst(const std::string& key, Burst& burst, Clock::time_point now)
{
    m_due.erase({burst.until, key});
    write(burst.last + (burst.held > 1 ? " \u2026 and " + std::to_string(burst.held - 1) + " more like it" : ""));
    burst = Burst{now + ratePeriod, 0, {}};
}

std::optional<Log::Clock::time_point> Log::deadline() const
{
    if (m_due.empty()) return std::nullopt;
    return m_due.begin()->first;
}

void Log::flush()
{
    const Clock::time_point now = m_now();
    while (!m_due.empty() && m_due.begin()->first <= now) {
        const std::string key = m_due.begin()->second;
        endBurst(key, m_bursts.find(key)->second, now);
    }
}
