#include "Bridge.h"

#include "Discovery.h"
#include "Log.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

namespace ZarvoBridge {

namespace {

// Changes ASCII letters only, whatever the locale. Other bytes pass through, so "on" is accepted
// as ON while " on" with its space is not.
std::string upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Empty levels are kept, so an index stays true to its topic level: "a//b" gives "a", "" and "b",
// and an empty text gives one empty part.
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
    , m_mqtt(io, m_config.connection(), m_config.statusTopic())
    , m_store(m_mqtt, m_config,
          [this](const std::string& id) {
              const auto it = m_devices.find(id);
              return it == m_devices.end() ? std::vector<DiscoveryMessage>{}
                                           : discoveryMessages(m_config, it->second->config());
          })
    , m_loop(io)
    , m_second(io)
    , m_statsTopic(m_config.bridgeTopic("stats/"))
    , m_statsPrefix(m_statsTopic.size())
{
    m_loop.betweenSlices([this] { m_mqtt.readNow(); });
    m_mqtt.onRepublish([this] { m_store.republish(); });
}

void Bridge::start()
{
    // First: a port that cannot be had stops the start, with the reason.
    if (m_config.metrics.enabled()) {
        if (m_config.metricsListen().port > 65535)
            throw std::runtime_error("metrics: shard " + m_config.shard.text() + " would listen on port "
                + std::to_string(m_config.metricsListen().port) + "; [metrics] listen needs a lower port");
        m_metrics = std::make_unique<MetricsServer>(m_io, m_config.metricsListen(), [this] {
            return renderMetrics({m_config, m_devices, m_stats, m_mqtt.connected(), m_mqtt.publishErrors()});
        });
    }
    m_mqtt.retain(m_config.statusTopic(), "online", Rank::Status);
    m_mqtt.subscribe(commandFilters(m_config));
    m_mqtt.onMessage([this](const Mqtt::Message& message) { onMessage(message); });
    for (const DeviceConfig& device : m_config.devices) {
        if (m_config.shard.takes(device.id)) addDevice(device);
    }
    const std::string shard = m_config.shard.enabled()
        ? " (shard " + m_config.shard.text() + " of the file's " + std::to_string(m_config.devices.size()) + ")"
        : std::string();
    std::string brokers;
    for (const BrokerAddress& a : m_config.broker.hosts) brokers += (brokers.empty() ? "" : ", ") + addressText(a);
    BridgeLog::line("started: " + std::to_string(m_devices.size()) + " device(s)" + shard + ", broker"
        + (m_config.broker.hosts.size() > 1 ? "s " : " ") + brokers + (m_config.broker.caFile.empty() ? "" : " (TLS)"));
    // Each session keeps its own device's settings, which a reload compares
    // against: a second copy here would only take room.
    m_config.devices = {};
    m_mqtt.start();
    m_statsAt = std::chrono::steady_clock::now();
    everySecond();
}

std::vector<std::string> Bridge::commandFilters(const Config& config)
{
    const std::string b = config.base + "/";
    return {b + "+/output/+/set", b + "+/counter/+/clear", b + "+/counters/clear"};
}

void Bridge::everySecond()
{
    m_second.expires_after(std::chrono::seconds(1));
    m_second.async_wait([this](const std::error_code& ec) {
        // cancel() hands an error to a handler still waiting, but one already queued with success
        // runs all the same. m_stopping catches that one; without it the timer would arm itself
        // again after shutdown().
        if (ec || m_stopping) return;
        BridgeLog::flushLimited();
        watchForLag();
        if (++m_tick % 10 == 0) publishStats();
        everySecond();
    });
}

// "falling behind" once more than 5 % of the rounds were late in each of
// the last 10 seconds; "keeping up again" once a second is not.
void Bridge::watchForLag()
{
    Second now{m_stats.rounds - m_roundsSeen, m_stats.lateRounds - m_lateSeen};
    m_roundsSeen = m_stats.rounds;
    m_lateSeen = m_stats.lateRounds;
    // Brings the oldest second to the back, where the new one overwrites it. The array starts as
    // zeros, which do not count as late, so the first warning takes at least ten ticks.
    std::rotate(m_seconds.begin(), m_seconds.begin() + 1, m_seconds.end());
    m_seconds.back() = now;
    // Late ticks are not part of `rounds`, so the whole is the sum of both. 95 rounds and 5 late
    // give 100 > 100, not late; 94 and 6 give 120 > 100, late.
    const auto late = [](const Second& s) { return s.late * 20 > s.rounds + s.late && s.late > 0; };
    if (!m_behind && std::all_of(m_seconds.begin(), m_seconds.end(), late)) {
        m_behind = true;
        std::uint64_t rounds = 0, lateTicks = 0;
        for (const Second& s : m_seconds) rounds += s.rounds, lateTicks += s.late;
        // Devices slower than their interval make late rounds of their own,
        // which more bridges would not help: the line tells how many.
        const auto slow
            = std::count_if(m_devices.begin(), m_devices.end(), [](const auto& entry) { return entry.second->slow(); });
        BridgeLog::line("warning: falling behind: " + std::to_string(lateTicks) + " of "
            + std::to_string(rounds + lateTicks) + " rounds late in the last 10 s (" + std::to_string(m_devices.size())
            + " devices on one thread, " + std::to_string(slow)
            + " of them slower than their interval); lengthen interval_ms or share the devices among more bridges");
    } else if (m_behind && !late(now)) {
        // One good second ends the state, but that second must leave the window before the next
        // warning, so the two lines cannot alternate from second to second.
        m_behind = false;
        BridgeLog::line("keeping up again: " + std::to_string(now.late) + " of " + std::to_string(now.rounds + now.late)
            + " rounds late in the last second");
    }
}

// The bridge's own health, as Mosquitto's $SYS: counts since the start,
// rates and round times of the last 10 s. Not retained: a value of the
// moment, gone with the bridge.
void Bridge::publishStats()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_statsAt).count();
    m_statsAt = now;
    std::size_t online = 0;
    for (const auto& [id, device] : m_devices) online += device->online();
    // Topic and payload in buffers that outlast the call: a bridge that
    // runs for months makes no allocation of its own for its stats.
    char text[32];
    const auto count = [&](std::uint64_t value) {
        return std::string_view(text, std::size_t(std::to_chars(text, text + sizeof text, value).ptr - text));
    };
    const auto number = [&](double value) {
        return std::string_view(text, std::size_t(std::snprintf(text, sizeof text, "%.1f", value)));
    };
    const auto say = [&](std::string_view name, std::string_view payload) {
        m_statsTopic.resize(m_statsPrefix);
        m_statsTopic.append(name);
        m_mqtt.publishOnce(m_statsTopic, payload);
    };
    say("devices/total", count(m_devices.size()));
    say("devices/online", count(online));
    say("rounds/per_second", number(seconds > 0 ? double(m_stats.rounds - m_roundsAtStats) / seconds : 0));
    say("rounds/late", count(m_stats.lateRounds));
    say("round_ms/p50", number(m_stats.roundTimes.percentileMs(0.5)));
    say("round_ms/p99", number(m_stats.roundTimes.percentileMs(0.99)));
    say("commands/done", count(m_stats.commandsDone));
    say("commands/refused", count(m_stats.commandsRefused));
    say("commands/subscribed", m_mqtt.commandsOn() ? "1" : "0");
    say("broker", m_mqtt.broker());
    say("publish_errors", count(m_mqtt.publishErrors()));
    m_roundsAtStats = m_stats.rounds;
    m_stats.roundTimes.clear();
}

void Bridge::addDevice(const DeviceConfig& device)
{
    auto session = std::make_unique<DeviceSession>(m_io, m_loop, device, m_store, m_stats);
    DeviceSession& d = *session;
    m_devices[device.id] = std::move(session);
    publishDiscovery(device);
    d.start();
}

// Its configs in the form the file names, and those of the other form
// cleared: a bridge that switched forms (or an older one) may have left them
// retained, and Home Assistant would show each entity twice.
void Bridge::publishDiscovery(const DeviceConfig& device)
{
    for (const DiscoveryForm form : {DiscoveryForm::Device, DiscoveryForm::Components}) {
        if (form != m_config.discovery) m_store.clearDiscovery(device.id, form);
    }
    m_store.discovery(device.id, discoveryMessages(m_config, device));
}

void Bridge::removeDevice(const std::string& id)
{
    const auto it = m_devices.find(id);
    if (it == m_devices.end()) return;
    it->second->stop();
    m_devices.erase(it);
    // It is no longer bridged: offline first, so that a client which keeps
    // the last value it saw (and skips an empty one) does not show it online
    // for ever; then its retained topics and its discovery go.
    m_store.remove(id);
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
    // What the broker was found to speak is found out again.
    m_mqtt.relearn();
    if (!(next.broker == m_config.broker) || next.base != m_config.base || !(next.metrics == m_config.metrics)
        || (!m_config.shardGiven && !(next.shard == m_config.shard)))
        BridgeLog::line("reload: changes to [broker], [topics], [metrics] and [fleet] take effect at the next start");
    // This bridge's share of the new file, by the shard it started as.
    std::erase_if(next.devices, [&](const DeviceConfig& d) { return !m_config.shard.takes(d.id); });
    // [homeassistant] is taken over now: under a new prefix or form the old
    // configs go, and every device's are published anew below.
    const bool moved = next.discovery != m_config.discovery || next.discoveryPrefix != m_config.discoveryPrefix;
    if (moved) {
        m_store.pinClears();
        for (const auto& [id, device] : m_devices) {
            for (const std::string& topic :
                discoveryTopics(m_config.discoveryPrefix, m_config.base, id, m_config.discovery))
                m_mqtt.clear(topic);
        }
    }
    m_config.discovery = next.discovery;
    m_config.discoveryPrefix = next.discoveryPrefix;
    m_config.supportUrl = next.supportUrl;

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
            // At each reload, as at start: its configs in the form named,
            // the other form's cleared (retained ones that are unchanged
            // are not sent again).
            publishDiscovery(d);
            ++kept;
        }
    }
    // Only the device list is taken over (in the sessions); the rest waits
    // for a restart.
    BridgeLog::line("reload: " + std::to_string(added) + " added, " + std::to_string(removed) + " removed, "
        + std::to_string(changed) + " changed, " + std::to_string(kept) + " unchanged");
}

void Bridge::shutdown(std::function<void()> done)
{
    if (m_stopping) return;
    m_stopping = true;
    m_second.cancel();
    m_metrics.reset();
    BridgeLog::line("stopping: every device offline, then the bridge");
    m_store.endRepublish();
    for (auto& [id, device] : m_devices) {
        device->stop();
        m_store.availability(device->stored(), false);
    }
    m_mqtt.stop(3000, std::move(done));
}

void Bridge::onMessage(const Mqtt::Message& message)
{
    if (m_stopping) return;
    const std::string prefix = m_config.base + "/";
    if (message.topic.compare(0, prefix.size(), prefix) != 0) return;
    const std::string shown = BridgeLog::printable(message.topic);
    const std::vector<std::string> parts = split(std::string_view(message.topic).substr(prefix.size()));
    // Another shard's device (or an unknown id that would be another
    // shard's): that bridge answers for it; here it is not even counted.
    if (!parts.empty() && !m_config.shard.takes(parts[0])) return;
    const auto it = parts.empty() ? m_devices.end() : m_devices.find(parts[0]);
    if (message.retained) {
        // A retained command would fire at every start of the bridge. One
        // line per topic of a device here, one for all others.
        refuse(it == m_devices.end() ? "retained" : "retained " + message.topic, "ignored",
            "retained message on " + shown + " (commands must not be retained)");
        return;
    }
    if (it == m_devices.end()) {
        refuse("unknown device", "refused", shown + ": no such device here");
        return;
    }
    DeviceSession& device = *it->second;
    std::optional<Command> command;
    int channel = 0;
    std::string what;
    if (parts.size() == 4 && parts[1] == "output" && parts[3] == "set" && (parts[2] == "0" || parts[2] == "1")) {
        channel = parts[2] == "1" ? 1 : 0;
        const std::string value = upper(message.payload);
        if (value != "ON" && value != "OFF") {
            refuse("bad payload " + message.topic, "refused",
                shown + ": the payload must be ON or OFF, not '" + BridgeLog::printable(message.payload, {}, 40) + "'");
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
        refuse("bad topic", "refused", shown + ": not a command topic");
        return;
    }
    if (const auto refusal = device.command(*command, channel))
        refuse(*refusal + " " + parts[0], "refused", shown + ": " + *refusal);
    else
        BridgeLog::limited("device " + device.config().id, "command", what);
}

// One line per kind of refusal and 10 s (each is counted in the stats).
void Bridge::refuse(const std::string& kind, std::string_view verdict, const std::string& text)
{
    ++m_stats.commandsRefused;
    BridgeLog::limited(verdict, kind, text);
}

} // namespace ZarvoBridge
