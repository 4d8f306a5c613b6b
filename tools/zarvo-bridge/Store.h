#pragma once
// What the bridge keeps retained of its devices, to publish again after
// every (re)connect of the broker: one entry per device, with its
// availability and its six values as numbers, and whether its discovery
// configs are out (a hash of them, not the JSON: it is built again from
// the device's settings when published). Topics and payloads are made
// when they go out, in buffers kept here. The bridge's own status topics
// are the Mqtt's.

#include "Config.h"
#include "Discovery.h"
#include "Mqtt.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ZarvoBridge {

class Store {
public:
    // A device's discovery configs as its settings make them now (none when
    // it has none, or is no longer bridged).
    using Discovery = std::function<std::vector<DiscoveryMessage>(const std::string& id)>;
    // `config` (base, discovery prefix and form) is the bridge's, read as it
    // is at each publish.
    Store(Mqtt& mqtt, const Config& config, Discovery discovery);

    enum class Availability : std::uint8_t { None, Offline, Online };
    struct Device {
        std::array<std::uint64_t, 6> values{}; // output 0, 1, input 0, 1, counter 0, 1 (ON is 1)
        std::uint8_t held = 0;                 // which of the values there are, a bit each
        std::uint8_t empties = 0;              // value topics to clear at the next connect (a removal's)
        std::uint8_t formsToClear = 0;         // discovery forms to clear at the next connect, a bit each
        Availability availability = Availability::None;
        bool removed = false;            // offline, then emptied, at the next connect; then forgotten
        bool discoveryOut = false;       // its discovery configs are retained
        std::uint64_t discoveryHash = 0; // of those configs' topics and payloads
    };
    using Entry = std::map<std::string, Device>::value_type;

    // The device's entry, made when it has none; it stays where it is until
    // the device is removed, and outlives a session that restarts.
    Entry& device(const std::string& id);
    void availability(Entry& entry, bool online);
    // Published when it differs from what the entry holds.
    void value(Entry& entry, std::size_t index, std::uint64_t value);
    static std::optional<std::uint64_t> value(const Entry& entry, std::size_t index);
    // Its configs as the bridge's settings make them: published when they
    // differ from the ones out (a reload that changes nothing sends nothing).
    void discovery(const std::string& id, const std::vector<DiscoveryMessage>& messages);
    // Its configs in `form` emptied (a form the bridge no longer uses).
    void clearDiscovery(const std::string& id, DiscoveryForm form);
    // The discovery forms still to be emptied, handed to the Mqtt as topics
    // under the prefix in use: before the prefix changes.
    void pinClears();
    // No longer bridged: offline first (for a client that keeps the last
    // value it saw and skips an empty one), then every topic of it emptied.
    void remove(const std::string& id);

    // Everything again after a connect, rank by rank (every availability,
    // then every value, then discovery), a slice of devices at a time: the
    // next slice when libmosquitto has written the last one. Meanwhile a
    // change goes out at once only where the republish has passed; before
    // that it is what the republish sends when it comes there.
    void republish();
    // At a stop: what is said from now on goes out at once.
    void endRepublish() { m_republishing = false; }
    std::size_t devices() const { return m_devices.size(); }

private:
    const std::string& topic(const std::string& id, std::string_view sub);
    void sendValue(const Entry& entry, std::size_t index);
    void sendEmpties(const std::string& id, std::uint8_t values);
    void sendRemoval(const std::string& id);
    void clearForm(const std::string& id, DiscoveryForm form);
    void clearForms(const std::string& id, unsigned forms); // a bit each
    void sendDiscovery(const std::string& id);

    void republishSlice();
    void republish(Entry& entry, Rank rank);
    bool outNow(const std::string& id, Rank rank) const;

    Mqtt& m_mqtt;
    const Config& m_config;
    Discovery m_discovery;
    std::map<std::string, Device> m_devices;
    std::string m_topic; // the topic being published, built in place
    bool m_republishing = false;
    Rank m_rank = Rank::Availability; // of the republish
    std::string m_next;               // the device it does next in that rank ("" for the first)
};

} // namespace ZarvoBridge
