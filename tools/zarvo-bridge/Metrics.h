#pragma once
// /metrics in Prometheus's text format, served by libmicrohttpd on the
// bridge's own loop: the daemon runs in its epoll mode with no thread of its
// own, and its epoll descriptor is one more descriptor the loop watches, so
// a scrape (or a bad client) never waits on a lock or blocks a device's
// round. The text is made from the devices' state at each scrape, with no
// sample timestamps: Prometheus stamps each sample when it scrapes, so a
// value that stays the same never goes stale.

#include "Config.h"
#include "DeviceSession.h"
#include "Stats.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct MHD_Daemon;
struct MHD_Connection;

namespace ZarvoBridge {

// Prometheus's text exposition format, written family by family.
class MetricsText {
public:
    // "# HELP" and "# TYPE" of a family; its samples follow.
    void family(std::string_view name, std::string_view type, std::string_view help);
    // One sample; `labels` is "" or the inside of {...} (use label()).
    void sample(std::string_view name, std::string_view labels, double value);
    void sample(std::string_view name, std::string_view labels, std::uint64_t value);
    // `name="value"`, the value escaped as the format wants.
    static std::string label(std::string_view name, std::string_view value);
    std::string& text() { return m_text; }

private:
    std::string m_text;
};

// What a scrape shows of the bridge: each device's availability and, while
// it is online, its values; the bridge's own counts and histograms.
struct FleetView {
    const Config& config;
    const std::map<std::string, std::unique_ptr<DeviceSession>>& devices;
    const Stats& stats;
    bool brokerConnected;
    std::uint64_t publishErrors;
};
std::string renderMetrics(const FleetView& fleet);

class MetricsServer {
public:
    using Render = std::function<std::string()>;
    // The most connections served at once; more are closed as they come.
    static constexpr unsigned maxConnections = 32;
    // A request must be in (its header, and a body if any) within this
    // long of the connection or of the last answer on it: a client that
    // trickles its header (which keeps the library's inactivity timeout
    // from ever running out) is cut off then.
    static constexpr std::chrono::seconds requestLimit{10};

    // Listens at once; throws std::runtime_error when it cannot.
    MetricsServer(asio::io_context& io, const MetricsConfig& config, Render render);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    std::uint64_t scrapes() const { return m_scrapes; }

private:
    friend struct MetricsCallbacks; // libmicrohttpd's, in Metrics.cpp
    void arm();
    void run();
    void cutSlowRequests();

    Render m_render;
    MHD_Daemon* m_daemon = nullptr;
    asio::posix::stream_descriptor m_watch;
    asio::steady_timer m_timer;
    bool m_armed = false;
    std::uint64_t m_scrapes = 0;
    std::string m_lastLog; // the library's last line, for an error at start
    // Connections whose request is not in yet, and since when.
    std::map<MHD_Connection*, std::chrono::steady_clock::time_point> m_waiting;
    std::shared_ptr<const void> m_life = std::make_shared<char>();
};

} // namespace ZarvoBridge
