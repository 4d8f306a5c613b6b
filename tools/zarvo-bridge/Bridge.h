#pragma once
// The bridge: the configured devices on one side, the broker on the other.
// Routes the command topics to their devices, reloads the configuration on
// SIGHUP and takes everything offline on SIGTERM.

#include "Config.h"
#include "Device.h"
#include "Mqtt.h"

#include <asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ZarvoBridge {

class Bridge {
public:
    Bridge(asio::io_context& io, Config config, std::string configPath);

    void start();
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
    std::vector<std::string> deviceTopics(const std::string& id) const;

    asio::io_context& m_io;
    Config m_config;
    std::string m_path;
    Mqtt m_mqtt;
    std::map<std::string, std::unique_ptr<Device>> m_devices;
    bool m_stopping = false;
};

} // namespace ZarvoBridge
