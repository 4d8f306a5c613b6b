#include "Log.h"

#include "zarvo/Escape.h"

#include <chrono>
#include <map>
#include <unistd.h>

namespace BridgeLog {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto quietPeriod = std::chrono::seconds(10);

struct Burst {
    std::string subject;
    Clock::time_point shown;
    unsigned long more = 0;
};

// One loop thread writes the log: no lock.
std::map<std::string, Burst, std::less<>>& bursts()
{
    static std::map<std::string, Burst, std::less<>> map;
    return map;
}

void summary(const Burst& b)
{
    line(b.subject + ": … and " + std::to_string(b.more) + " more like it");
}

} // namespace

void line(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    out.append("zarvo-bridge: ").append(text).append("\n");
    // One write per line, so that lines never interleave; a failed write
    // (stderr gone) is nothing the bridge could report anywhere.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void limited(std::string_view subject, std::string_view kind, std::string_view text)
{
    const auto now = Clock::now();
    std::string key;
    key.append(subject).push_back('\0');
    key.append(kind);
    auto it = bursts().find(key);
    if (it != bursts().end() && now - it->second.shown < quietPeriod) {
        ++it->second.more;
        return;
    }
    if (it != bursts().end() && it->second.more > 0) summary(it->second);
    line(std::string(subject) + ": " + std::string(text));
    bursts()[key] = Burst{std::string(subject), now, 0};
}

void flushLimited()
{
    const auto now = Clock::now();
    std::erase_if(bursts(), [now](const auto& item) {
        const Burst& b = item.second;
        if (now - b.shown < quietPeriod) return false;
        if (b.more > 0) summary(b);
        return true;
    });
}

std::string printable(std::string_view bytes, std::string_view secret, std::size_t limit)
{
    return escaped(bytes, secret, limit);
}

} // namespace BridgeLog
