#pragma once
// Home Assistant MQTT discovery: per device 2 switches (outputs), 2 binary
// sensors (inputs), 2 sensors (counters) and 3 buttons (the clears), all in
// one device block, each available only while both the bridge and the
// device are (availability_mode: all).

#include "Config.h"

#include <string>
#include <utility>
#include <vector>

namespace ZarvoBridge {

struct DiscoveryMessage {
    std::string topic;   // PREFIX/COMPONENT/NODE/OBJECT/config
    std::string payload; // JSON
};

// The node id (and unique_id prefix) of a device: stable across restarts,
// and never the same for two (base, id) pairs.
std::string discoveryNode(const std::string& base, const std::string& id);

std::vector<DiscoveryMessage> discoveryMessages(const Config& config, const DeviceConfig& device);

} // namespace ZarvoBridge
