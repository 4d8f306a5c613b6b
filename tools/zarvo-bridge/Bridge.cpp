#include "Bridge.h"

#include "Discovery.h"
#include "Log.h"

#include <algorithm>
#include <set>

namespace ZarvoBridge {

namespace {

std::string upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = text.find('/', start);
        parts.emplace_back(
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

} // namespace

Bridge::Bridge(asio::io_context& io, Config config, std::string configPath)
    : m_io(io)
    , m_config(std::move(config))
    , m_path(std::move(configPath))
    , m_mqtt(io, m_config.broker, m_config.base + "/bridge/status")
{
}

void Bridge::start()
{
    m_mqtt.set(m_config.base + "/bridge/status", "online", Rank::Status);
    const std::string b = m_config.base + "/";
    m_mqtt.subscribe({b + "+/output/+/set", b + "+/counter/+/clear", b + "+/counters/clear"});
    m_mqtt.onMessage([this](const Mqtt::Message& message) { onMessage(message); });
    for (const DeviceConfig& device : m_config.devices) addDevice(device);
    BridgeLog::line("started: " + std::to_string(m_config.devices.size()) + " device(s), broker " + m_config.broker.host
        + ":" + std::to_string(m_config.broker.port) + (m_config.broker.caFile.empty() ? "" : " (TLS)"));
    m_mqtt.start();
}

void Bridge::addDevice(const DeviceConfig& device)
{
    auto session = std::make_unique<Device>(m_io, device, m_mqtt, m_config.base);
    Device& d = *session;
    m_devices[device.id] = std::move(session);
    if (m_config.discovery) publishDiscovery(device);
    d.start();
}

void Bridge::publishDiscovery(const DeviceConfig& device)
{
    for (const DiscoveryMessage& m : discoveryMessages(m_config, device))
        m_mqtt.set(m.topic, m.payload, Rank::Discovery);
}

std::vector<std::string> Bridge::deviceTopics(const std::string& id) const
{
    const std::string p = m_config.base + "/" + id + "/";
    std::vector<std::string> topics{p + "availability", p + "output/0", p + "output/1", p + "input/0", p + "input/1",
        p + "counter/0", p + "counter/1"};
    if (m_config.discovery) {
        DeviceConfig named;
        named.id = id;
        for (const DiscoveryMessage& m : discoveryMessages(m_config, named)) topics.push_back(m.topic);
    }
    return topics;
}

void Bridge::removeDevice(const std::string& id)
{
    const auto it = m_devices.find(id);
    if (it == m_devices.end()) return;
    it->second->stop();
    m_devices.erase(it);
    // It is no longer bridged: its retained topics and its discovery go.
    for (const std::string& topic : deviceTopics(id)) m_mqtt.clear(topic);
}

void Bridge::reload()
{
    if (m_stopping) return;
    LoadResult loaded = loadConfig(m_path);
    for (const Finding& f : loaded.findings) BridgeLog::line("reload: " + describe(m_path, f));
    if (!loaded.config) {
        BridgeLog::line("reload: " + m_path + " has errors; going on with the configuration in use");
        return;
    }
    Config& next = *loaded.config;
    if (!(next.broker == m_config.broker) || next.base != m_config.base || next.discovery != m_config.discovery
        || next.discoveryPrefix != m_config.discoveryPrefix)
        BridgeLog::line("reload: changes to [broker], [topics] and [homeassistant] take effect at the next start");

    std::set<std::string> wanted;
    for (const DeviceConfig& d : next.devices) wanted.insert(d.id);
    int added = 0, removed = 0, changed = 0, kept = 0;
    std::vector<std::string> gone;
    for (const auto& [id, device] : m_devices) {
        if (!wanted.count(id)) gone.push_back(id);
    }
    for (const std::string& id : gone) {
        removeDevice(id);
        BridgeLog::line("reload: device " + id + " removed");
        ++removed;
    }
    for (const DeviceConfig& d : next.devices) {
        const auto it = m_devices.find(d.id);
        if (it == m_devices.end()) {
            BridgeLog::line("reload: device " + d.id + " added");
            addDevice(d);
            ++added;
        } else if (!(it->second->config() == d)) {
            // Restarted with the new settings; its topics keep their values
            // until it answers again.
            it->second->stop();
            m_devices.erase(it);
            BridgeLog::line("reload: device " + d.id + " changed, reconnecting");
            addDevice(d);
            ++changed;
        } else {
            ++kept;
        }
    }
    // Only the device list is taken over; the rest waits for a restart.
    m_config.devices = next.devices;
    BridgeLog::line("reload: " + std::to_string(added) + " added, " + std::to_string(removed) + " removed, "
        + std::to_string(changed) + " changed, " + std::to_string(kept) + " unchanged");
}

void Bridge::shutdown(std::function<void()> done)
{
    if (m_stopping) return;
    m_stopping = true;
    BridgeLog::line("stopping: every device offline, then the bridge");
    for (auto& [id, device] : m_devices) {
        device->stop();
        m_mqtt.set(device->topic("availability"), "offline", Rank::Availability);
    }
    m_mqtt.stop(3000, std::move(done));
}

void Bridge::onMessage(const Mqtt::Message& message)
{
    if (m_stopping) return;
    const std::string prefix = m_config.base + "/";
    if (message.topic.compare(0, prefix.size(), prefix) != 0) return;
    const std::string shown = BridgeLog::printable(message.topic);
    if (message.retained) {
        // A retained command would fire at every start of the bridge.
        BridgeLog::line("ignored: retained message on " + shown + " (commands must not be retained)");
        return;
    }
    const std::vector<std::string> parts = split(std::string_view(message.topic).substr(prefix.size()));
    const auto it = parts.empty() ? m_devices.end() : m_devices.find(parts[0]);
    if (it == m_devices.end()) {
        BridgeLog::line("refused: " + shown + ": no such device here");
        return;
    }
    Device& device = *it->second;
    std::optional<Command> command;
    int channel = 0;
    std::string what;
    if (parts.size() == 4 && parts[1] == "output" && parts[3] == "set" && (parts[2] == "0" || parts[2] == "1")) {
        channel = parts[2] == "1" ? 1 : 0;
        const std::string value = upper(message.payload);
        if (value != "ON" && value != "OFF") {
            BridgeLog::line("refused: " + shown + ": the payload must be ON or OFF, not '"
                + BridgeLog::printable(message.payload, {}, 40) + "'");
            return;
        }
        command = value == "ON" ? Command::SwitchOn : Command::SwitchOff;
        what = "output " + parts[2] + " " + value;
    } else if (parts.size() == 4 && parts[1] == "counter" && parts[3] == "clear"
        && (parts[2] == "0" || parts[2] == "1")) {
        channel = parts[2] == "1" ? 1 : 0;
        command = Command::ClearCounter;
        what = "clear counter " + parts[2];
    } else if (parts.size() == 3 && parts[1] == "counters" && parts[2] == "clear") {
        command = Command::ClearBothCounters;
        what = "clear both counters";
    } else {
        BridgeLog::line("refused: " + shown + ": not a command topic");
        return;
    }
    if (const auto refusal = device.command(*command, channel))
        BridgeLog::line("refused: " + shown + ": " + *refusal);
    else
        BridgeLog::line("device " + device.config().id + ": " + what);
}

} // namespace ZarvoBridge
