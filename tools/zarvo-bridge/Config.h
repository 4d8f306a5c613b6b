#pragma once
// The bridge's configuration (/etc/zarvo/bridge.toml): read with toml++, so
// that every mistake is reported with its line and column. Secrets come only
// from files named in it, never from the file itself.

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

struct Config {
    BrokerConfig broker;
    std::string base = "zarvo";
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    std::vector<DeviceConfig> devices;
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
