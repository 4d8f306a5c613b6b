#pragma once
// The devices' share of the loop: their sockets on an epoll of their own,
// one timer structure for every device (a heap of wake-up times under one
// Asio timer), and the time grid the rounds keep to.
//
// The device sockets are not Asio's: Asio reads speculatively before it
// waits (a recv that returns EAGAIN each round) and re-arms a descriptor
// with an epoll_ctl for every wait. Here each socket is added once, level
// triggered, and read only when epoll says it holds something; a round is
// one send and one recv. The epoll itself is one descriptor on Asio's loop.
//
// Each device's round has a fixed place in its interval, taken from a
// stable hash of its id: a restart or a reload puts it in the same place,
// and a fleet that connected all at once is still polled spread over the
// interval instead of in one burst. What is due is run in slices; between
// two busy slices the broker is read, so that a command waits behind at
// most one slice of rounds, not behind the whole fleet.

#include "zarvo/Exchange.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace ZarvoBridge {

class DeviceLoop {
public:
    using Clock = std::chrono::steady_clock;
    // The grid: rounds start on these steps of the monotonic clock. Fine
    // enough that an interval of a second has 100 places, coarse enough
    // that a slice holds a few rounds, not one.
    static constexpr std::chrono::milliseconds grid{10};
    // Wake-ups run in one go before the broker is read again.
    static constexpr std::size_t sliceLength = 64;

    class Client {
    public:
        // Called once the time the client asked for has come (perhaps later).
        virtual void onTimer(Clock::time_point now) = 0;
        // Its socket holds something to read, or has been closed or failed.
        virtual void onReadable() = 0;
        // Its socket takes more (asked for with wantWrite()).
        virtual void onWritable() = 0;

    protected:
        ~Client() = default;
    };
    using Id = std::uint32_t;

    explicit DeviceLoop(asio::io_context& io);
    ~DeviceLoop();
    DeviceLoop(const DeviceLoop&) = delete;
    DeviceLoop& operator=(const DeviceLoop&) = delete;

    Id add(Client& client);
    // The client is never called again, even by a wake-up already due.
    void remove(Id id);
    // The client's next wake-up: at `at`, in place of the one it had;
    // Clock::time_point::max() for none.
    void wakeAt(Id id, Clock::time_point at);

    // The client's connected socket, watched for reading until unwatch()
    // (before it is closed). False when epoll refused it.
    bool watch(Id id, int fd);
    // Also watched for room to write, or no longer.
    void wantWrite(Id id, int fd, bool on);
    void unwatch(int fd);
    // Reads every device socket that is ready now (before a command, say).
    void readReady() { takeReady(); }
    // The one read buffer: a client reads into it and is done with it before
    // its handler returns.
    std::array<char, 4096>& readBuffer() { return m_readBuffer; }
    // The events of one read, and the lines of one send, for the same use.
    std::vector<Event>& events() { return m_events; }
    std::string& sendBuffer() { return m_sendBuffer; }

    // Runs between busy slices: the broker's commands come first.
    void betweenSlices(std::function<void()> read) { m_betweenSlices = std::move(read); }

    // The first start of a round after `after` for a device with this hash
    // and interval: t mod interval = (slot mod ⌊interval / grid⌋) × grid on
    // the monotonic clock, every grid step for an interval shorter than it.
    static Clock::time_point nextPlace(std::uint64_t hash, std::chrono::milliseconds interval, Clock::time_point after);

private:
    struct Entry {
        Clock::time_point at;
        Id id;
        std::uint32_t generation;
    };
    struct Slot {
        Client* client = nullptr;
        std::uint32_t generation = 0;
        Clock::time_point at = Clock::time_point::max();
    };
    // A type, not a function pointer: the heap's comparisons are inlined.
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const { return a.at > b.at; }
    };
    static constexpr Later later{};
    void arm();
    void runSlice();
    void armDevices();
    void readDevices();
    bool takeReady();

    asio::io_context& m_io;
    asio::steady_timer m_timer;
    Clock::time_point m_armedFor = Clock::time_point::max();
    bool m_inSlice = false;    // a slice runs, or the next one is posted: it arms the timer when done
    std::vector<Entry> m_heap; // earliest first; entries whose slot moved on are dropped when they come up
    std::vector<Slot> m_slots;
    std::vector<Id> m_free;
    std::function<void()> m_betweenSlices;
    int m_epoll = -1;
    std::unique_ptr<asio::posix::stream_descriptor> m_epollWatch;
    bool m_devicesArmed = false;
    std::array<char, 4096> m_readBuffer;
    std::vector<Event> m_events;
    std::string m_sendBuffer;
};

} // namespace ZarvoBridge
