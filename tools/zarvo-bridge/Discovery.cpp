#include "Discovery.h"

#include "zarvo/Version.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>

namespace ZarvoBridge {

namespace {

bool plain(const std::string& text)
{
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return !text.empty();
}

// Anything outside [A-Za-z0-9_-] as '_', for the readable part of an id.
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

// FNV-1a, 64 bits: the same on every machine and at every start.
std::uint64_t fnv1a(std::string_view bytes)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

// A base of letters, digits and '-' holds no '_', so "base_id" splits at its
// first '_' and no two (base, id) give one node (and this form, the one
// bridges have always used, stays). Any other base is made readable with
// '_' and could then meet another: "site/x" + "a" and "site" + "x_a" are
// both "site_x_a". Those get 48 bits of a hash of the exact base and id
// beside the slug, and so have two '_' more than a plain one would.
std::string discoveryNode(const std::string& base, const std::string& id)
{
    if (plain(base)) return base + "_" + id;
    char hash[16];
    std::snprintf(
        hash, sizeof hash, "%012llx", static_cast<unsigned long long>(fnv1a(base + std::string(1, '\0') + id) >> 16));
    return slug(base) + "_" + id + "_" + hash;
}

namespace {

using nlohmann::json;

struct Component {
    const char* platform;
    std::string object; // its id within the device, and the end of its unique_id
    json options;       // its own keys, without device, origin and availability
};

// The nine, in the order they are published.
std::vector<Component> components(const std::string& topics)
{
    std::vector<Component> out;
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        out.push_back({"switch", "output" + n,
            {{"name", "Output " + n}, {"state_topic", topics + "output/" + n},
                {"command_topic", topics + "output/" + n + "/set"}, {"payload_on", "ON"}, {"payload_off", "OFF"},
                {"state_on", "ON"}, {"state_off", "OFF"}, {"retain", false}}});
    }
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        out.push_back({"binary_sensor", "input" + n,
            {{"name", "Input " + n}, {"state_topic", topics + "input/" + n}, {"payload_on", "ON"},
                {"payload_off", "OFF"}}});
    }
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        out.push_back({"sensor", "counter" + n,
            {{"name", "Counter " + n}, {"state_topic", topics + "counter/" + n}, {"state_class", "total_increasing"}}});
    }
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        out.push_back({"button", "clear_counter" + n,
            {{"name", "Clear counter " + n}, {"command_topic", topics + "counter/" + n + "/clear"},
                {"payload_press", "PRESS"}, {"retain", false}}});
    }
    out.push_back({"button", "clear_counters",
        {{"name", "Clear both counters"}, {"command_topic", topics + "counters/clear"}, {"payload_press", "PRESS"},
            {"retain", false}}});
    return out;
}

} // namespace

std::vector<std::string> discoveryTopics(
    const std::string& prefix, const std::string& base, const std::string& id, DiscoveryForm form)
{
    const std::string node = discoveryNode(base, id);
    if (form == DiscoveryForm::Device) return {prefix + "/device/" + node + "/config"};
    std::vector<std::string> out;
    if (form == DiscoveryForm::Components) {
        for (const Component& c : components({}))
            out.push_back(prefix + "/" + c.platform + "/" + node + "/" + c.object + "/config");
    }
    return out;
}

std::vector<DiscoveryMessage> discoveryMessages(const Config& config, const DeviceConfig& device, DiscoveryForm form)
{
    if (form == DiscoveryForm::Off) return {};
    const std::string node = discoveryNode(config.base, device.id);
    const std::string topics = config.base + "/" + device.id + "/";
    const json availability = json::array({
        {{"topic", config.statusTopic()}},
        {{"topic", topics + "availability"}},
    });
    const json deviceBlock = {
        {"identifiers", json::array({node})},
        {"name", device.name},
        {"manufacturer", "Zarvo"},
        {"model", "digital I/O device"},
    };
    // Who published it: Home Assistant shows it, and its device-based
    // discovery requires it.
    json origin = {{"name", "zarvo-bridge"}, {"sw_version", projectVersion}};
    if (!config.supportUrl.empty()) origin["support_url"] = config.supportUrl;

    std::vector<DiscoveryMessage> out;
    const std::vector<std::string> where = discoveryTopics(config.discoveryPrefix, config.base, device.id, form);
    std::size_t k = 0;
    if (form == DiscoveryForm::Device) {
        json cmps = json::object();
        for (Component& c : components(topics)) {
            c.options["p"] = c.platform;
            c.options["unique_id"] = node + "_" + c.object;
            cmps[c.object] = std::move(c.options);
        }
        const json whole = {{"dev", deviceBlock}, {"o", origin}, {"availability", availability},
            {"availability_mode", "all"}, {"cmps", std::move(cmps)}};
        out.push_back({where[0], whole.dump()});
        return out;
    }
    for (Component& c : components(topics)) {
        json entity = std::move(c.options);
        entity["unique_id"] = node + "_" + c.object;
        entity["availability"] = availability;
        entity["availability_mode"] = "all";
        entity["device"] = deviceBlock;
        entity["origin"] = origin;
        out.push_back({where[k++], entity.dump()});
    }
    return out;
}

} // namespace ZarvoBridge
