#include "DeviceLoop.h"

#include "DeviceHash.h"

#include <asio/post.hpp>

#include <algorithm>

namespace ZarvoBridge {

namespace {

// A slice with fewer wake-ups than this is over soon enough that the
// broker's own readiness is served right after it; a read of its own would
// only cost a system call.
constexpr std::size_t busySlice = 8;

} // namespace

DeviceLoop::DeviceLoop(asio::io_context& io)
    : m_io(io)
    , m_timer(io)
{
}

DeviceLoop::Id DeviceLoop::add(Client& client)
{
    Id id;
    if (!m_free.empty()) {
        id = m_free.back();
        m_free.pop_back();
    } else {
        id = static_cast<Id>(m_slots.size());
        m_slots.emplace_back();
    }
    m_slots[id].client = &client;
    m_slots[id].at = Clock::time_point::max();
    return id;
}

void DeviceLoop::remove(Id id)
{
    Slot& slot = m_slots[id];
    slot.client = nullptr;
    slot.at = Clock::time_point::max();
    ++slot.generation; // what the heap still holds for it is now stale
    m_free.push_back(id);
}

void DeviceLoop::wakeAt(Id id, Clock::time_point at)
{
    Slot& slot = m_slots[id];
    if (slot.at == at) return;
    slot.at = at;
    if (at == Clock::time_point::max()) return; // the old entry is stale, dropped when it comes up
    m_heap.push_back({at, id, slot.generation});
    std::push_heap(m_heap.begin(), m_heap.end(), later);
    if (!m_inSlice && at < m_armedFor) arm();
}

void DeviceLoop::arm()
{
    // Stale entries at the top would only wake the loop for nothing.
    while (!m_heap.empty()) {
        const Entry& top = m_heap.front();
        const Slot& slot = m_slots[top.id];
        if (slot.client && slot.generation == top.generation && slot.at == top.at) break;
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        m_heap.pop_back();
    }
    const Clock::time_point next = m_heap.empty() ? Clock::time_point::max() : m_heap.front().at;
    if (next == m_armedFor) return;
    m_armedFor = next;
    if (next == Clock::time_point::max()) {
        m_timer.cancel();
        return;
    }
    m_timer.expires_at(next);
    m_timer.async_wait([this](const std::error_code& ec) {
        if (ec) return;
        m_armedFor = Clock::time_point::max();
        m_inSlice = true;
        runSlice();
    });
}

// What is due, at most one slice of it; the rest after the broker and every
// descriptor ready meanwhile have had their turn.
void DeviceLoop::runSlice()
{
    const Clock::time_point now = Clock::now();
    std::size_t ran = 0;
    while (ran < sliceLength && !m_heap.empty() && m_heap.front().at <= now) {
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        const Entry e = m_heap.back();
        m_heap.pop_back();
        Slot& slot = m_slots[e.id];
        if (!slot.client || slot.generation != e.generation || slot.at != e.at) continue;
        slot.at = Clock::time_point::max();
        ++ran;
        slot.client->onTimer(now); // may add, remove and wake clients (and so move m_slots)
    }
    if (ran >= busySlice && m_betweenSlices) m_betweenSlices();
    if (!m_heap.empty() && m_heap.front().at <= now) {
        asio::post(m_io, [this] { runSlice(); });
        return;
    }
    m_inSlice = false;
    arm();
}

DeviceLoop::Clock::time_point DeviceLoop::nextPlace(
    std::uint64_t hash, std::chrono::milliseconds interval, Clock::time_point after)
{
    using std::chrono::nanoseconds;
    const auto step = std::chrono::duration_cast<nanoseconds>(grid).count();
    const auto period = std::max(std::chrono::duration_cast<nanoseconds>(interval).count(), step);
    const auto places = std::max<std::int64_t>(1, period / step);
    const std::int64_t offset = static_cast<std::int64_t>(slotBits(hash) % static_cast<std::uint64_t>(places)) * step;
    const std::int64_t t = std::chrono::duration_cast<nanoseconds>(after.time_since_epoch()).count();
    // The first k·period + offset strictly after t (t is far from 0 on the
    // monotonic clock, but the floor is kept right either way).
    std::int64_t k = (t - offset) / period;
    if (k * period + offset > t) --k;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(nanoseconds((k + 1) * period + offset)));
}

} // namespace ZarvoBridge
