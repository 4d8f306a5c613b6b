#pragma once
// Home Assistant MQTT discovery: per device 2 switches (outputs), 2 binary
// sensors (inputs), 2 sensors (counters) and 3 buttons (the clears), all in
// one device block, each available only while both the bridge and the
// device are (availability_mode: all). Device-based: one retained config per
// device, PREFIX/device/NODE/config, with the device (`dev`), the origin
// (`o`) and the nine components (`cmps`); per component: nine configs,
// PREFIX/COMPONENT/NODE/OBJECT/config, each with its device and origin.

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

// The configs of `device` in `form` (none for Off).
std::vector<DiscoveryMessage> discoveryMessages(const Config& config, const DeviceConfig& device, DiscoveryForm form);
// In the form the config names.
inline std::vector<DiscoveryMessage> discoveryMessages(const Config& config, const DeviceConfig& device)
{
    return discoveryMessages(config, device, config.discovery);
}
// The topics of a device's configs in `form` under `prefix`.
std::vector<std::string> discoveryTopics(
    const std::string& prefix, const std::string& base, const std::string& id, DiscoveryForm form);

} // namespace ZarvoBridge
