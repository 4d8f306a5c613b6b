#include "DeviceLoop.h"

#include "DeviceHash.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/epoll.h>
#include <unistd.h>

namespace ZarvoBridge {

namespace {

// A slice with fewer wake-ups than this is over soon enough that the
// broker's own readiness is served right after it; a read of its own would
// only cost a system call.
constexpr auto busySlice = std::chrono::microseconds(500);
// Ready sockets taken in one go before the broker is read again.
constexpr int readySlice = 256;

std::uint64_t key(DeviceLoop::Id id, std::uint32_t generation)
{
    return (std::uint64_t(generation) << 32) | id;
}

} // namespace

DeviceLoop::DeviceLoop(asio::io_context& io)
    : m_io(io)
    , m_timer(io)
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epoll < 0)
        throw std::runtime_error("epoll_create1: " + std::error_code(errno, std::system_category()).message());
    m_epollWatch = std::make_unique<asio::posix::stream_descriptor>(io, m_epoll);
}

DeviceLoop::~DeviceLoop()
{
    std::error_code ignored;
    m_epollWatch->close(ignored); // closes m_epoll
}

bool DeviceLoop::watch(Id id, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = key(id, m_slots[id].generation);
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    armDevices();
    return true;
}

bool DeviceLoop::watchConnect(Id id, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = key(id, m_slots[id].generation);
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0 && errno != EEXIST) return false;
    armDevices();
    return true;
}

void DeviceLoop::wantWrite(Id id, int fd, bool on)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    ev.data.u64 = key(id, m_slots[id].generation);
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
}

void DeviceLoop::unwatch(int fd)
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void DeviceLoop::armDevices()
{
    if (m_devicesArmed) return;
    m_devicesArmed = true;
    // Asio re-arms the epoll descriptor for each wait: one epoll_ctl a
    // turn of the loop, for every device ready in it.
    m_epollWatch->async_wait(asio::posix::descriptor_base::wait_read, [this](const std::error_code& ec) {
        m_devicesArmed = false;
        if (!ec) readDevices();
    });
}

void DeviceLoop::readDevices()
{
    if (!takeReady()) {
        armDevices();
        return;
    }
    // More are ready than one slice takes: the rest after the broker.
    if (m_betweenSlices) m_betweenSlices();
    asio::post(m_io, [this] { readDevices(); });
}

// Every device socket that is ready, up to a slice of them; true when there
// may be more.
bool DeviceLoop::takeReady()
{
    std::array<epoll_event, readySlice> events;
    const int n = ::epoll_wait(m_epoll, events.data(), readySlice, 0);
    for (int i = 0; i < n; ++i) {
        const Id id = static_cast<Id>(events[i].data.u64);
        const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        // A client removed by one handler of this batch is not called by the next.
        if (id >= m_slots.size() || !m_slots[id].client || m_slots[id].generation != generation) continue;
        Client* client = m_slots[id].client;
        if (events[i].events & EPOLLOUT) {
            client->onWritable();
            if (!m_slots[id].client || m_slots[id].generation != generation) continue;
        }
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) client->onReadable();
    }
    return n == readySlice;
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
    // What the devices sent before this slice is taken first: a request
    // then never goes out ahead of bytes that came before it, and no socket
    // needs a read of its own before its send.
    takeReady();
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
    if ((ran >= sliceLength || Clock::now() - now >= busySlice) && m_betweenSlices) m_betweenSlices();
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
