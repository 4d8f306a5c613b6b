#include "Discovery.h"

#include <nlohmann/json.hpp>

namespace ZarvoBridge {

namespace {

// unique_id and node id: the base and the device id, which stay the same
// across restarts, with anything outside [A-Za-z0-9_-] as '_'.
std::string slug(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        const bool ok
            = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return out;
}

} // namespace

std::vector<DiscoveryMessage> discoveryMessages(const Config& config, const DeviceConfig& device)
{
    using nlohmann::json;
    const std::string node = slug(config.base) + "_" + device.id;
    const std::string topics = config.base + "/" + device.id + "/";
    const json availability = json::array({
        {{"topic", config.base + "/bridge/status"}},
        {{"topic", topics + "availability"}},
    });
    const json deviceBlock = {
        {"identifiers", json::array({node})},
        {"name", device.name},
        {"manufacturer", "Zarvo"},
        {"model", "digital I/O device"},
    };
    std::vector<DiscoveryMessage> out;
    auto add = [&](const char* component, const std::string& object, json entity) {
        entity["unique_id"] = node + "_" + object;
        entity["availability"] = availability;
        entity["availability_mode"] = "all";
        entity["device"] = deviceBlock;
        out.push_back(
            {config.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config", entity.dump()});
    };
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        add("switch", "output" + n,
            {{"name", "Output " + n}, {"state_topic", topics + "output/" + n},
                {"command_topic", topics + "output/" + n + "/set"}, {"payload_on", "ON"}, {"payload_off", "OFF"},
                {"state_on", "ON"}, {"state_off", "OFF"}, {"retain", false}});
    }
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        add("binary_sensor", "input" + n,
            {{"name", "Input " + n}, {"state_topic", topics + "input/" + n}, {"payload_on", "ON"},
                {"payload_off", "OFF"}});
    }
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        add("sensor", "counter" + n,
            {{"name", "Counter " + n}, {"state_topic", topics + "counter/" + n}, {"state_class", "total_increasing"}});
    }
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        add("button", "clear_counter" + n,
            {{"name", "Clear counter " + n}, {"command_topic", topics + "counter/" + n + "/clear"},
                {"payload_press", "PRESS"}, {"retain", false}});
    }
    add("button", "clear_counters",
        {{"name", "Clear both counters"}, {"command_topic", topics + "counters/clear"}, {"payload_press", "PRESS"},
            {"retain", false}});
    return out;
}

} // namespace ZarvoBridge
