#include "Config.h"

#include "zarvo/Escape.h"

#include <toml++/toml.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <cctype>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace ZarvoBridge {

namespace {

// A value from the file as a message quotes it: escaped, and cut after 80
// bytes (a 70 KB id makes a short line).
std::string shown(std::string_view value)
{
    return escaped(value, {}, 80);
}

class Reader {
public:
    explicit Reader(std::string path)
        : m_path(std::move(path))
    {
    }

    std::vector<Finding> findings;

    void error(const toml::source_region& at, std::string message)
    {
        findings.push_back({true, int(at.begin.line), int(at.begin.column), std::move(message)});
    }
    // About the file as a whole.
    void error(std::string message) { findings.push_back({true, 0, 0, std::move(message)}); }
    void warning(const toml::source_region& at, std::string message)
    {
        findings.push_back({false, int(at.begin.line), int(at.begin.column), std::move(message)});
    }

    // Every key of `table` must be one of `known`; the others are reported
    // where they stand (a misspelt key would otherwise be dropped silently).
    void onlyKnownKeys(const toml::table& table, const std::string& where, std::initializer_list<const char*> known)
    {
        for (const auto& [key, value] : table) {
            bool found = false;
            for (const char* k : known) found = found || key.str() == k;
            if (found) continue;
            if (key.str() == "password")
                error(key.source(),
                    where
                        + ": 'password' is not taken here; put it in a file and name that file "
                          "in 'password_file'");
            else
                error(key.source(), where + ": unknown key '" + shown(key.str()) + "'");
        }
    }

    void text(const toml::table& table, const char* key, const std::string& where, std::string& out,
        bool required = false, bool nonEmpty = true)
    {
        const toml::node* node = table.get(key);
        if (!node) {
            if (required) error(table.source(), where + ": '" + key + "' is missing");
            return;
        }
        const auto* s = node->as_string();
        if (!s) {
            error(node->source(), where + ": '" + key + "' must be a string");
            return;
        }
        if (nonEmpty && s->get().empty()) {
            error(node->source(), where + ": '" + key + "' must not be empty");
            return;
        }
        out = s->get();
    }

    void number(const toml::table& table, const char* key, const std::string& where, int& out, long minimum,
        long maximum, bool required = false)
    {
        const toml::node* node = table.get(key);
        if (!node) {
            if (required) error(table.source(), where + ": '" + key + "' is missing");
            return;
        }
        const auto* n = node->as_integer();
        if (!n) {
            error(node->source(), where + ": '" + key + "' must be a whole number");
            return;
        }
        if (n->get() < minimum || n->get() > maximum) {
            error(node->source(),
                where + ": '" + key + "' must be from " + std::to_string(minimum) + " to " + std::to_string(maximum)
                    + ", not " + std::to_string(n->get()));
            return;
        }
        out = static_cast<int>(n->get());
    }

    void flag(const toml::table& table, const char* key, const std::string& where, bool& out)
    {
        const toml::node* node = table.get(key);
        if (!node) return;
        const auto* b = node->as_boolean();
        if (!b) {
            error(node->source(), where + ": '" + key + "' must be true or false");
            return;
        }
        out = b->get();
    }

    std::string resolve(const std::string& file) const
    {
        if (file.empty() || file.front() == '/') return file;
        if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials && *credentials)
            return std::string(credentials) + "/" + file;
        const auto slash = m_path.rfind('/');
        return slash == std::string::npos ? file : m_path.substr(0, slash + 1) + file;
    }

    // A file the bridge must be able to read (a CA, a certificate, a key).
    void readable(const toml::table& table, const char* key, const std::string& where, std::string& file)
    {
        if (file.empty()) return;
        file = resolve(file);
        if (::access(file.c_str(), R_OK) != 0)
            error(table.get(key)->source(),
                where + ": '" + key + "': cannot read " + shown(file) + ": " + std::strerror(errno));
    }

    // The secret in `file`: its first line, without the line end. Only the
    // file's name and the reason ever appear in a finding.
    void secret(
        const toml::table& table, const char* key, const std::string& where, std::string& file, std::string& out)
    {
        if (file.empty()) return;
        const toml::source_region& at = table.get(key)->source();
        file = resolve(file);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error(at, where + ": '" + key + "': cannot read " + shown(file) + ": " + std::strerror(errno));
            return;
        }
        struct stat st { };
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error(at, where + ": '" + key + "': " + shown(file) + " is not a regular file");
            ::close(fd);
            return;
        }
        if ((st.st_mode & 044) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            warning(at,
                where + ": '" + key + "': " + shown(file) + " can be read by "
                    + ((st.st_mode & 04) ? "everyone" : "its group") + " (mode " + mode + "); chmod 600 it");
        }
        std::string content;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && content.size() < 65536) content.append(chunk, size_t(n));
        ::close(fd);
        if (const auto end = content.find_first_of("\r\n"); end != std::string::npos) content.resize(end);
        out = std::move(content);
    }

private:
    std::string m_path;
};

bool topicSafe(const std::string& id)
{
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok
            = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool baseSafe(const std::string& base)
{
    if (base.empty() || base.front() == '/' || base.back() == '/') return false;
    for (const char c : base) {
        if (c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return base.find("//") == std::string::npos;
}

const toml::table* section(Reader& r, const toml::table& root, const char* name)
{
    const toml::node* node = root.get(name);
    if (!node) return nullptr;
    if (const auto* t = node->as_table()) return t;
    r.error(node->source(), std::string("'") + name + "' must be a table: [" + name + "]");
    return nullptr;
}

// "PORT", "ADDRESS:PORT" or "[IPv6]:PORT"; only an address the admin
// names is listened on, and never a name to look up.
bool metricsAddress(const std::string& listen, MetricsConfig& out)
{
    std::string host = "127.0.0.1", port = listen;
    const auto colon = listen.rfind(':');
    if (colon != std::string::npos) {
        host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
            in6_addr a6{};
            if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
        } else {
            in_addr a4{};
            if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
        }
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int number = std::stoi(port);
    if (number < 1 || number > 65535) return false;
    out.host = host;
    out.port = number;
    return true;
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; a bare IPv6 address (more
// than one ':') is a host without a port.
std::optional<BrokerAddress> address(const std::string& text, int defaultPort)
{
    BrokerAddress a{text, defaultPort};
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close == 1) return std::nullopt;
        a.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            port = text.substr(close + 2);
            if (port.empty()) return std::nullopt;
        }
    } else if (const auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (a.host.empty()) return std::nullopt;
    for (const char c : a.host) {
        if (c == '/' || c == ' ' || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
    }
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        a.port = std::stoi(port);
        if (a.port < 1 || a.port > 65535) return std::nullopt;
    }
    return a;
}

// [broker] host: one name or a list of them, each with its own port or `port`.
void brokerHosts(Reader& r, const toml::table& t, BrokerConfig& b)
{
    std::vector<std::pair<const toml::node*, std::string>> texts;
    if (const toml::node* n = t.get("host")) {
        if (const auto* s = n->as_string()) {
            texts.emplace_back(n, s->get());
        } else if (const auto* list = n->as_array()) {
            if (list->empty()) r.error(n->source(), "[broker]: 'host' must name at least one broker");
            for (const toml::node& item : *list) {
                if (const auto* s = item.as_string())
                    texts.emplace_back(&item, s->get());
                else
                    r.error(item.source(), "[broker]: each 'host' of the list must be a string");
            }
        } else {
            r.error(n->source(), "[broker]: 'host' must be a string or a list of strings");
        }
    } else {
        texts.emplace_back(nullptr, b.host);
    }
    for (const auto& [node, text] : texts) {
        const auto a = address(text, b.port);
        if (!a) {
            r.error(node->source(),
                "[broker]: 'host' \"" + shown(text) + "\" must be HOST or HOST:PORT (port 1 to 65535; [V6]:PORT)");
            continue;
        }
        if (std::find(b.hosts.begin(), b.hosts.end(), *a) != b.hosts.end()) {
            r.error(node->source(), "[broker]: 'host' names " + shown(text) + " twice");
            continue;
        }
        b.hosts.push_back(*a);
    }
    if (!b.hosts.empty()) b.host = b.hosts.front().host;
}

} // namespace

std::string Config::metricsLabels() const
{
    std::string out = "base=\"";
    for (const char c : base) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += "\"";
    if (shard.enabled()) out += ",shard=\"" + std::to_string(shard.index) + "\"";
    return out;
}

LoadResult loadConfig(const std::string& path)
{
    LoadResult result;
    Reader r(path);
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        result.findings.push_back({true, int(at.line), int(at.column), std::string(e.description())});
        return result;
    }

    Config config;
    r.onlyKnownKeys(root, "the file", {"broker", "topics", "homeassistant", "metrics", "fleet", "device"});

    if (const toml::table* t = section(r, root, "broker")) {
        BrokerConfig& b = config.broker;
        r.onlyKnownKeys(*t, "[broker]",
            {"host", "port", "protocol", "client_id", "keepalive_s", "ca_file", "cert_file", "key_file", "username",
                "password_file"});
        r.number(*t, "port", "[broker]", b.port, 1, 65535);
        brokerHosts(r, *t, b);
        if (const toml::node* n = t->get("protocol")) {
            const auto* s = n->as_string();
            if (s && s->get() == "auto")
                b.protocol = Protocol::Auto;
            else if (s && s->get() == "5")
                b.protocol = Protocol::V5;
            else if (s && s->get() == "3.1.1")
                b.protocol = Protocol::V311;
            else
                r.error(n->source(), "[broker]: 'protocol' must be \"auto\", \"5\" or \"3.1.1\"");
        }
        r.text(*t, "client_id", "[broker]", b.clientId);
        if (b.clientId.size() > 23 * 8) r.error(t->get("client_id")->source(), "[broker]: 'client_id' is too long");
        r.number(*t, "keepalive_s", "[broker]", b.keepaliveS, 5, 65535);
        r.text(*t, "ca_file", "[broker]", b.caFile);
        r.text(*t, "cert_file", "[broker]", b.certFile);
        r.text(*t, "key_file", "[broker]", b.keyFile);
        r.text(*t, "username", "[broker]", b.username);
        r.text(*t, "password_file", "[broker]", b.passwordFile);
        if (b.certFile.empty() != b.keyFile.empty())
            r.error(t->get(b.certFile.empty() ? "key_file" : "cert_file")->source(),
                "[broker]: 'cert_file' and 'key_file' go together");
        if (!b.certFile.empty() && b.caFile.empty())
            r.error(t->get("cert_file")->source(), "[broker]: a client certificate needs TLS: set 'ca_file' too");
        if (!b.passwordFile.empty() && b.username.empty())
            r.error(t->get("password_file")->source(), "[broker]: 'password_file' needs 'username'");
        r.readable(*t, "ca_file", "[broker]", b.caFile);
        r.readable(*t, "cert_file", "[broker]", b.certFile);
        r.readable(*t, "key_file", "[broker]", b.keyFile);
        r.secret(*t, "password_file", "[broker]", b.passwordFile, b.password);
    }

    if (config.broker.hosts.empty()) config.broker.hosts.push_back({config.broker.host, config.broker.port});

    if (const toml::table* t = section(r, root, "topics")) {
        r.onlyKnownKeys(*t, "[topics]", {"base"});
        r.text(*t, "base", "[topics]", config.base);
        if (const toml::node* n = t->get("base"); n && n->is_string() && !baseSafe(config.base))
            r.error(n->source(), "[topics]: 'base' must be a topic without '+', '#', control bytes or empty levels");
    }

    if (const toml::table* t = section(r, root, "homeassistant")) {
        r.onlyKnownKeys(*t, "[homeassistant]", {"discovery", "prefix", "support_url"});
        if (const toml::node* n = t->get("discovery")) {
            if (const auto* b = n->as_boolean())
                config.discovery = b->get() ? DiscoveryForm::Device : DiscoveryForm::Off;
            else if (const auto* s = n->as_string(); s && s->get() == "components")
                config.discovery = DiscoveryForm::Components;
            else
                r.error(n->source(), "[homeassistant]: 'discovery' must be true, false or \"components\"");
        }
        r.text(*t, "prefix", "[homeassistant]", config.discoveryPrefix);
        r.text(*t, "support_url", "[homeassistant]", config.supportUrl);
        if (const toml::node* n = t->get("prefix"); n && n->is_string() && !baseSafe(config.discoveryPrefix))
            r.error(n->source(),
                "[homeassistant]: 'prefix' must be a topic without '+', '#', control bytes or empty levels");
    }

    if (const toml::table* t = section(r, root, "fleet")) {
        r.onlyKnownKeys(*t, "[fleet]", {"shard"});
        std::string shard;
        r.text(*t, "shard", "[fleet]", shard);
        if (!shard.empty() && !Shard::parse(shard, config.shard))
            r.error(t->get("shard")->source(),
                "[fleet]: 'shard' must be \"K/N\", K from 1 to N, N at most " + std::to_string(Shard::maxCount)
                    + ", not '" + shown(shard) + "'");
    }

    if (const toml::table* t = section(r, root, "metrics")) {
        r.onlyKnownKeys(*t, "[metrics]", {"listen"});
        std::string listen;
        r.text(*t, "listen", "[metrics]", listen, true);
        if (!listen.empty() && !metricsAddress(listen, config.metrics))
            r.error(t->get("listen")->source(),
                "[metrics]: 'listen' must be \"PORT\" (on 127.0.0.1) or \"ADDRESS:PORT\" with an IP address "
                "(\"[::1]:PORT\" for IPv6) and a port from 1 to 65535, not '"
                    + shown(listen) + "'");
    }

    std::set<std::string> ids;
    std::map<std::string, std::string> peers; // "host:port" in lower case -> the device's id
    const toml::node* node = root.get("device");
    // An empty or half-written file (a SIGHUP during an editor's save) is
    // no fleet without devices: it is refused, not taken as "remove all".
    if (!node) r.error("the file has no [[device]]; a bridge needs at least one device");
    if (node) {
        const toml::array* devices = node->as_array();
        if (!devices || !devices->is_array_of_tables()) {
            r.error(node->source(), "'device' must be tables: [[device]]");
        } else {
            for (const toml::node& entry : *devices) {
                const toml::table& t = *entry.as_table();
                DeviceConfig d;
                std::string where = "[[device]]";
                r.text(t, "id", where, d.id, true);
                if (!d.id.empty()) where = "device '" + shown(d.id) + "'";
                r.onlyKnownKeys(t, where, {"id", "name", "host", "port", "password_file", "interval_ms"});
                if (const toml::node* n = t.get("id"); n && n->is_string() && !d.id.empty()) {
                    if (!topicSafe(d.id))
                        r.error(n->source(), where + ": 'id' may hold only letters, digits, '_' and '-' (1 to 64)");
                    else if (d.id == "bridge")
                        r.error(n->source(), where + ": 'id' \"bridge\" is taken by the bridge's own status topic");
                    else if (!ids.insert(d.id).second)
                        r.error(n->source(), where + ": 'id' is used by another device");
                }
                r.text(t, "name", where, d.name);
                if (d.name.empty()) d.name = d.id;
                r.text(t, "host", where, d.host, true);
                r.number(t, "port", where, d.port, 1, 65535);
                r.text(t, "password_file", where, d.passwordFile);
                r.number(t, "interval_ms", where, d.intervalMs, minIntervalMs, maxIntervalMs);
                r.secret(t, "password_file", where, d.passwordFile, d.password);
                // Two sessions on one device would interleave their requests
                // on its one request queue, each taking the other's answers.
                if (const toml::node* n = t.get("host"); n && !d.host.empty()) {
                    std::string peer = d.host + ":" + std::to_string(d.port);
                    for (char& c : peer) c = char(std::tolower(static_cast<unsigned char>(c)));
                    const auto [at, fresh] = peers.try_emplace(peer, d.id);
                    if (!fresh)
                        r.error(n->source(),
                            where + ": " + shown(d.host) + ":" + std::to_string(d.port) + " is device '"
                                + shown(at->second) + "' already");
                }
                config.devices.push_back(std::move(d));
            }
        }
    }

    result.findings = std::move(r.findings);
    bool failed = false;
    for (const Finding& f : result.findings) failed = failed || f.error;
    if (!failed) result.config = std::move(config);
    return result;
}

std::string addressText(const BrokerAddress& a)
{
    const bool v6 = a.host.find(':') != std::string::npos;
    return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

std::string describe(const std::string& path, const Finding& finding)
{
    std::string out = path;
    if (finding.line > 0) out += ":" + std::to_string(finding.line) + ":" + std::to_string(finding.column);
    out += finding.error ? ": error: " : ": warning: ";
    out += finding.message;
    return out;
}

} // namespace ZarvoBridge
