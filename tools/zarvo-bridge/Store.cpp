#include "Store.h"

#include "DeviceHash.h"

#include <charconv>

namespace ZarvoBridge {

namespace {

constexpr std::string_view valueNames[] = {"output/0", "output/1", "input/0", "input/1", "counter/0", "counter/1"};
constexpr std::uint8_t allValues = 0x3f;

std::uint8_t bit(std::size_t index)
{
    return static_cast<std::uint8_t>(1u << index);
}

std::uint8_t formBit(DiscoveryForm form)
{
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(form));
}

// Of the configs' topics and payloads: 64 bits stand in for some 2 KB of
// JSON a device (a change that kept the hash would go unpublished, at odds
// of 2^-64 a reload).
std::uint64_t hashOf(const std::vector<DiscoveryMessage>& messages)
{
    std::uint64_t h = 0;
    for (const DiscoveryMessage& m : messages) h = (h * 31 + deviceHash(m.topic)) * 31 + deviceHash(m.payload);
    return h;
}

} // namespace

Store::Store(Mqtt& mqtt, const Config& config, Discovery discovery)
    : m_mqtt(mqtt)
    , m_config(config)
    , m_discovery(std::move(discovery))
{
}

const std::string& Store::topic(const std::string& id, std::string_view sub)
{
    m_topic.assign(m_config.base).append("/").append(id).append("/").append(sub);
    return m_topic;
}

Store::Entry& Store::device(const std::string& id)
{
    return *m_devices.try_emplace(id).first;
}

void Store::availability(Entry& entry, bool online)
{
    Device& d = entry.second;
    const Availability now = online ? Availability::Online : Availability::Offline;
    if (d.availability == now && !d.removed) return;
    d.availability = now;
    d.removed = false;
    if (outNow(entry.first, Rank::Availability))
        m_mqtt.publish(topic(entry.first, "availability"), online ? "online" : "offline");
}

void Store::value(Entry& entry, std::size_t index, std::uint64_t value)
{
    Device& d = entry.second;
    if ((d.held & bit(index)) && d.values[index] == value) return;
    d.values[index] = value;
    d.held |= bit(index);
    d.empties &= static_cast<std::uint8_t>(~bit(index));
    if (outNow(entry.first, Rank::State)) sendValue(entry, index);
}

std::optional<std::uint64_t> Store::value(const Entry& entry, std::size_t index)
{
    if (!(entry.second.held & bit(index))) return std::nullopt;
    return entry.second.values[index];
}

void Store::sendValue(const Entry& entry, std::size_t index)
{
    const std::uint64_t v = entry.second.values[index];
    char text[24];
    std::string_view payload;
    if (index < 4) {
        payload = v ? "ON" : "OFF";
    } else {
        const auto end = std::to_chars(text, text + sizeof text, v).ptr;
        payload = std::string_view(text, static_cast<std::size_t>(end - text));
    }
    m_mqtt.publish(topic(entry.first, valueNames[index]), payload);
}

void Store::discovery(const std::string& id, const std::vector<DiscoveryMessage>& messages)
{
    Device& d = device(id).second;
    const std::uint64_t h = hashOf(messages);
    if (d.discoveryOut == !messages.empty() && d.discoveryHash == h) return;
    d.discoveryOut = !messages.empty();
    d.discoveryHash = h;
    // Published again: no longer to be emptied (a device removed and added
    // back while the broker was away).
    if (d.discoveryOut) d.formsToClear &= static_cast<std::uint8_t>(~formBit(m_config.discovery));
    if (!outNow(id, Rank::Discovery)) return;
    for (const DiscoveryMessage& m : messages) m_mqtt.publish(m.topic, m.payload);
}

void Store::clearDiscovery(const std::string& id, DiscoveryForm form)
{
    if (form == DiscoveryForm::Off) return;
    if (m_mqtt.connected())
        clearForm(id, form);
    else
        device(id).second.formsToClear |= formBit(form);
}

void Store::clearForm(const std::string& id, DiscoveryForm form)
{
    for (const std::string& t : discoveryTopics(m_config.discoveryPrefix, m_config.base, id, form))
        m_mqtt.publish(t, {});
}

void Store::clearForms(const std::string& id, unsigned forms)
{
    for (const DiscoveryForm form : {DiscoveryForm::Device, DiscoveryForm::Components}) {
        if (forms & formBit(form)) clearForm(id, form);
    }
}

void Store::pinClears()
{
    for (auto& [id, d] : m_devices) {
        for (const DiscoveryForm form : {DiscoveryForm::Device, DiscoveryForm::Components}) {
            if (!(d.formsToClear & formBit(form))) continue;
            for (const std::string& t : discoveryTopics(m_config.discoveryPrefix, m_config.base, id, form))
                m_mqtt.clear(t);
        }
        d.formsToClear = 0;
    }
}

void Store::remove(const std::string& id)
{
    const auto it = m_devices.find(id);
    if (it == m_devices.end()) return;
    if (m_mqtt.connected()) {
        sendRemoval(id);
        sendEmpties(id, allValues);
        clearForms(id, it->second.formsToClear | formBit(m_config.discovery));
        m_devices.erase(it);
        return;
    }
    Device& d = it->second;
    d = Device{.empties = allValues,
        .formsToClear = static_cast<std::uint8_t>(d.formsToClear | formBit(m_config.discovery)),
        .removed = true};
}

void Store::sendRemoval(const std::string& id)
{
    m_mqtt.publish(topic(id, "availability"), "offline");
    m_mqtt.publish(topic(id, "availability"), {});
}

void Store::sendEmpties(const std::string& id, std::uint8_t values)
{
    for (std::size_t i = 0; i < std::size(valueNames); ++i) {
        if (values & bit(i)) m_mqtt.publish(topic(id, valueNames[i]), {});
    }
}

void Store::sendDiscovery(const std::string& id)
{
    for (const DiscoveryMessage& m : m_discovery(id)) m_mqtt.publish(m.topic, m.payload);
}

// Where the republish has passed, or none runs: a change goes out now.
bool Store::outNow(const std::string& id, Rank rank) const
{
    if (!m_mqtt.connected()) return false;
    return !m_republishing || m_rank > rank || (m_rank == rank && id < m_next);
}

void Store::republish()
{
    m_republishing = true;
    m_rank = Rank::Availability;
    m_next.clear();
    republishSlice();
}

// A slice of devices at a time: what libmosquitto holds until the socket
// takes it stays small (all of 10,000 devices at once held tens of MiB).
void Store::republishSlice()
{
    constexpr int slice = 128;
    if (!m_republishing) return;
    auto it = m_devices.lower_bound(m_next);
    for (int n = 0; n < slice && it != m_devices.end(); ++n, ++it) republish(*it, m_rank);
    if (it != m_devices.end()) {
        m_next = it->first;
    } else if (m_rank == Rank::Discovery) {
        std::erase_if(m_devices, [](const auto& item) { return item.second.removed; });
        m_republishing = false;
        return;
    } else {
        m_rank = static_cast<Rank>(static_cast<int>(m_rank) + 1);
        m_next.clear();
    }
    m_mqtt.whenDrained([this] { republishSlice(); });
}

// As before one topic a rank: availability (a removal's offline and empty
// too), then the values, then discovery with every emptied topic, so that a
// client sees a device's availability before anything else of it.
void Store::republish(Entry& entry, Rank rank)
{
    const std::string& id = entry.first;
    Device& d = entry.second;
    switch (rank) {
    case Rank::Status: break;
    case Rank::Availability:
        if (d.removed)
            sendRemoval(id);
        else if (d.availability != Availability::None)
            m_mqtt.publish(topic(id, "availability"), d.availability == Availability::Online ? "online" : "offline");
        break;
    case Rank::State:
        for (std::size_t i = 0; i < d.values.size(); ++i) {
            if (d.held & bit(i)) sendValue(entry, i);
        }
        break;
    case Rank::Discovery:
        sendEmpties(id, d.empties);
        clearForms(id, d.formsToClear);
        if (d.discoveryOut && !d.removed) sendDiscovery(id);
        d.empties = d.formsToClear = 0;
        break;
    }
}

} // namespace ZarvoBridge
