#pragma once
// The bridge: the configured devices on one side, the broker on the other.
// Routes the command topics to their devices, reloads the configuration on
// SIGHUP and takes everything offline on SIGTERM.

#include "Config.h"
#include "DeviceLoop.h"
#include "DeviceSession.h"
#include "Metrics.h"
#include "Mqtt.h"
#include "Stats.h"
#include "Store.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ZarvoBridge {

class Bridge {
public:
    Bridge(asio::io_context& io, Config config, std::string configPath);

    void start();
    // The command topic filters the bridge subscribes to.
    static std::vector<std::string> commandFilters(const Config& config);
    // Reads the config file again: devices added and removed, changed ones
    // restarted, the others left alone. A file with errors changes nothing.
    void reload();
    // Every device offline, the bridge offline, a clean disconnect; then `done`.
    void shutdown(std::function<void()> done);

private:
    void addDevice(const DeviceConfig& device);
    void removeDevice(const std::string& id);
    void publishDiscovery(const DeviceConfig& device);
    void onMessage(const Mqtt::Message& message);
    void refuse(const std::string& kind, std::string_view verdict, const std::string& text);
    void everySecond();
    void publishStats();
    void watchForLag();

    asio::io_context& m_io;
    Config m_config;
    std::string m_path;
    Mqtt m_mqtt;
    Store m_store;     // the devices' retained topics, which outlive their sessions
    DeviceLoop m_loop; // before the devices, which leave it when they go
    std::map<std::string, std::unique_ptr<DeviceSession>> m_devices;
    bool m_stopping = false;
    Stats m_stats;
    asio::steady_timer m_second;
    int m_tick = 0;
    // Rounds and late ticks in each of the last 10 seconds, for "falling behind".
    struct Second {
        std::uint64_t rounds = 0, late = 0;
    };
    std::array<Second, 10> m_seconds{};
    std::uint64_t m_roundsSeen = 0, m_lateSeen = 0; // at the last second's end
    std::uint64_t m_roundsAtStats = 0;              // at the last stats
    bool m_behind = false;
    std::chrono::steady_clock::time_point m_statsAt{};
    std::string m_statsTopic;                 // the stats topic being published, built in place
    std::size_t m_statsPrefix;                // of it: "BASE/bridge/stats/"
    std::unique_ptr<MetricsServer> m_metrics; // with [metrics] listen
};

} // namespace ZarvoBridge
