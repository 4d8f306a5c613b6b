#pragma once
// The bridge's configuration (/etc/zarvo/bridge.toml): read with toml++, so
// that every mistake is reported with its line and column. Secrets come only
// from files named in it, never from the file itself.

#include "Shard.h"

#include <optional>
#include <string>
#include <vector>

namespace ZarvoBridge {

// The MQTT version the bridge speaks: 5 first and 3.1.1 when the broker
// will not have it ("auto"), or only the one named.
enum class Protocol { Auto, V5, V311 };

// One broker of [broker] host: "HOST" or "HOST:PORT" ("[V6]:PORT").
struct BrokerAddress {
    std::string host;
    int port = 1883;

    bool operator==(const BrokerAddress&) const = default;
};
// "HOST:PORT", an IPv6 address in brackets: as the log names a broker.
std::string addressText(const BrokerAddress& address);

struct BrokerConfig {
    std::string host = "localhost";   // the first of `hosts`
    int port = 1883;                  // the default port, for hosts that name none
    std::vector<BrokerAddress> hosts; // tried in this order; never empty after loadConfig
    Protocol protocol = Protocol::Auto;
    std::string clientId; // empty: the broker assigns one
    int keepaliveS = 30;
    std::string caFile, certFile, keyFile; // a CA file turns TLS on
    std::string username;
    std::string passwordFile;
    std::string password; // read from passwordFile, never from the config

    bool operator==(const BrokerConfig&) const = default;
};

struct DeviceConfig {
    std::string id; // topic-safe, unique
    std::string name;
    std::string host;
    int port = 80;
    std::string passwordFile;
    std::string password; // read from passwordFile
    int intervalMs = 1000;

    bool operator==(const DeviceConfig&) const = default;
};

// /metrics: off unless [metrics] listen is given ("PORT" is 127.0.0.1:PORT).
struct MetricsConfig {
    std::string host; // an IP address
    int port = 0;     // 0: off

    bool enabled() const { return port != 0; }
    bool operator==(const MetricsConfig&) const = default;
};

// How Home Assistant is told of the devices: not at all, one retained
// config per device (device-based discovery, `discovery = true`), or one
// per component for Home Assistant releases from before that
// (`discovery = "components"`).
enum class DiscoveryForm { Off, Device, Components };

struct Config {
    BrokerConfig broker;
    std::string base = "zarvo";
    DiscoveryForm discovery = DiscoveryForm::Device;
    std::string discoveryPrefix = "homeassistant";
    std::string supportUrl; // in each config's origin block, where given
    MetricsConfig metrics;
    Shard shard;             // [fleet] shard, or --shard (which wins)
    bool shardGiven = false; // by --shard: a reload keeps it whatever the file says
    std::vector<DeviceConfig> devices;

    // BASE/bridge/SUB, or BASE/bridge/K/SUB for shard K: each shard's status
    // (with its own last will) and stats are its own.
    std::string bridgeTopic(std::string_view sub) const
    {
        return base + "/bridge/" + (shard.enabled() ? std::to_string(shard.index) + "/" : std::string())
            + std::string(sub);
    }
    // The bridge's own availability, with its last will.
    std::string statusTopic() const { return bridgeTopic("status"); }
    // The broker settings this bridge connects with: a shard's client id is
    // the configured one with "-K", so that shards never take each other's
    // session.
    BrokerConfig connection() const
    {
        BrokerConfig b = broker;
        if (shard.enabled() && !b.clientId.empty()) b.clientId += "-" + std::to_string(shard.index);
        return b;
    }
    // Where /metrics is served: shards sharing a file take the port after
    // another, shard K on PORT+K-1.
    MetricsConfig metricsListen() const
    {
        MetricsConfig m = metrics;
        if (m.enabled() && shard.enabled()) m.port += shard.index - 1;
        return m;
    }
    // The labels of the bridge's own series in /metrics.
    std::string metricsLabels() const;
};

// One finding, located in the file (line and column from 1; 0 when the
// finding is about the file as a whole or a file it names).
struct Finding {
    bool error = true; // false: a warning, the config is still used
    int line = 0, column = 0;
    std::string message;
};

struct LoadResult {
    std::optional<Config> config; // set when there are no errors
    std::vector<Finding> findings;
};

// Reads and checks the file, and the secret files it names. A relative
// secret file is looked for in $CREDENTIALS_DIRECTORY (systemd's
// LoadCredential=) when that is set, else beside the config file.
LoadResult loadConfig(const std::string& path);

// "FILE:LINE:COLUMN: error: MESSAGE", the form compilers use.
std::string describe(const std::string& path, const Finding& finding);

constexpr int minIntervalMs = 10;
constexpr int maxIntervalMs = 24 * 3600 * 1000;

} // namespace ZarvoBridge
