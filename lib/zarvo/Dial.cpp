#include "zarvo/Dial.h"

#include <algorithm>
#include <sys/socket.h>

std::vector<std::size_t> dialOrder(const std::vector<int>& families)
{
    std::vector<std::size_t> six, four;
    for (std::size_t i = 0; i < families.size(); ++i) (families[i] == AF_INET6 ? six : four).push_back(i);
    std::vector<std::size_t> order;
    order.reserve(families.size());
    for (std::size_t i = 0; i < std::max(six.size(), four.size()); ++i) {
        if (i < six.size()) order.push_back(six[i]);
        if (i < four.size()) order.push_back(four[i]);
    }
    return order;
}

Dial::Dial(const std::vector<int>& families, Clock::time_point now, Clock::duration timeout)
    : m_order(dialOrder(families))
    , m_running(families.size(), false)
    , m_nextAt(now)
    , m_end(now + timeout)
{
}

std::vector<std::size_t> Dial::due(Clock::time_point now)
{
    std::vector<std::size_t> out;
    if (now >= m_end) return out;
    while (m_next < m_order.size() && now >= m_nextAt) {
        const std::size_t address = m_order[m_next++];
        m_running[address] = true;
        out.push_back(address);
        m_nextAt = now + attemptDelay;
    }
    return out;
}

void Dial::failed(std::size_t address, Clock::time_point now)
{
    if (address >= m_running.size() || !m_running[address]) return;
    m_running[address] = false;
    m_nextAt = std::min(m_nextAt, now);
}

std::optional<Dial::Clock::time_point> Dial::deadline() const
{
    const bool running = std::find(m_running.begin(), m_running.end(), true) != m_running.end();
    if (m_next < m_order.size()) return std::min(m_nextAt, m_end);
    if (running) return m_end;
    return std::nullopt;
}

bool Dial::over(Clock::time_point now) const
{
    return now >= m_end || !deadline();
}
