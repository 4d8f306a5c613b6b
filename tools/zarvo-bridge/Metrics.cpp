#include "Metrics.h"

#include "Histogram.h"
#include "Log.h"
#include "zarvo/Version.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ZarvoBridge {

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help)
{
    m_text.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ");
    m_text.append(name).append(" ").append(type).append("\n");
}

void MetricsText::sample(std::string_view name, std::string_view labels, double value)
{
    char number[32];
    std::snprintf(number, sizeof number, "%.9g", value);
    m_text.append(name);
    if (!labels.empty()) m_text.append("{").append(labels).append("}");
    m_text.append(" ").append(number).append("\n");
}

void MetricsText::sample(std::string_view name, std::string_view labels, std::uint64_t value)
{
    m_text.append(name);
    if (!labels.empty()) m_text.append("{").append(labels).append("}");
    m_text.append(" ").append(std::to_string(value)).append("\n");
}

std::string MetricsText::label(std::string_view name, std::string_view value)
{
    std::string out(name);
    out += "=\"";
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '"';
    return out;
}

namespace {

void histogram(
    MetricsText& m, const std::string& name, std::string_view help, const std::string& labels, const Histogram& h)
{
    m.family(name, "histogram", help);
    const std::string sep = labels.empty() ? "" : labels + ",";
    std::uint64_t below = 0;
    char bound[32];
    for (std::size_t i = 0; i < Histogram::bounds.size(); ++i) {
        below += h.bucket(i);
        std::snprintf(bound, sizeof bound, "%g", Histogram::bounds[i]);
        m.sample(name + "_bucket", sep + MetricsText::label("le", bound), below);
    }
    m.sample(name + "_bucket", sep + MetricsText::label("le", "+Inf"), h.count());
    m.sample(name + "_sum", labels, h.sum());
    m.sample(name + "_count", labels, h.count());
}

} // namespace

// One metric per quantity, the device and the channel as labels; names and
// types as Prometheus's conventions have them (base units, _total for
// counters). A device that is offline has zarvo_device_up 0 and no value
// series: what it is not answering is not exported.
std::string renderMetrics(const FleetView& fleet)
{
    MetricsText m;
    m.text().reserve(256 + fleet.devices.size() * 420);
    const std::string bridge = fleet.config.metricsLabels();
    m.family("zarvo_bridge_info", "gauge", "The bridge: its version, its topic base and its shard, as labels.");
    std::string info = bridge + "," + MetricsText::label("version", projectVersion);
    if (fleet.config.shard.enabled())
        info += "," + MetricsText::label("shards", std::to_string(fleet.config.shard.count));
    m.sample("zarvo_bridge_info", info, std::uint64_t(1));

    m.family("zarvo_device_up", "gauge", "1 while the device answers its rounds of reads, else 0.");
    std::vector<std::string> labels;
    labels.reserve(fleet.devices.size());
    for (const auto& [id, device] : fleet.devices) {
        labels.push_back(MetricsText::label("device", id));
        m.sample("zarvo_device_up", labels.back(), std::uint64_t(device->online()));
    }
    struct Quantity {
        const char *name, *type, *help;
        std::size_t first; // the channel-0 value, channel 1 follows
    };
    static constexpr Quantity quantities[] = {
        {"zarvo_output", "gauge", "An output as the device last read it back: 1 on, 0 off.", 0},
        {"zarvo_input", "gauge", "An input as the device last read it: 1 on, 0 off.", 2},
        {"zarvo_counter_total", "counter",
            "A counter of the device (rising edges of its input); a clear starts it again at 0.", 4},
    };
    for (const Quantity& q : quantities) {
        m.family(q.name, q.type, q.help);
        std::size_t k = 0;
        for (const auto& [id, device] : fleet.devices) {
            const std::string& d = labels[k++];
            if (!device->online()) continue;
            for (std::size_t channel = 0; channel < 2; ++channel) {
                const std::optional<std::uint64_t>& value = device->value(q.first + channel);
                if (!value) continue;
                m.sample(q.name, d + "," + MetricsText::label("channel", channel ? "1" : "0"), *value);
            }
        }
    }

    const Stats& s = fleet.stats;
    auto counter = [&](const char* name, const char* help, std::uint64_t value) {
        m.family(name, "counter", help);
        m.sample(name, bridge, value);
    };
    auto gauge = [&](const char* name, const char* help, std::uint64_t value) {
        m.family(name, "gauge", help);
        m.sample(name, bridge, value);
    };
    gauge("zarvo_bridge_devices", "Devices configured in this bridge.", fleet.devices.size());
    gauge("zarvo_bridge_broker_connected", "1 while the bridge is connected to its broker, else 0.",
        std::uint64_t(fleet.brokerConnected));
    counter("zarvo_bridge_rounds_total", "Rounds of reads answered in full, all devices.", s.rounds);
    counter("zarvo_bridge_late_rounds_total", "Ticks that found a device's last round still running, or came late.",
        s.lateRounds);
    counter("zarvo_bridge_reconnects_total", "Device connections (or attempts) lost and dialled again.", s.reconnects);
    counter("zarvo_bridge_unreadable_replies_total", "Replies from devices that could not be read.", s.unreadable);
    counter("zarvo_bridge_commands_done_total", "Commands read back as carried out.", s.commandsDone);
    counter("zarvo_bridge_commands_refused_total", "Commands refused (offline device, bad topic or payload, ...).",
        s.commandsRefused);
    counter("zarvo_bridge_publish_errors_total", "Publishes the MQTT library refused or could not send.",
        fleet.publishErrors);
    histogram(
        m, "zarvo_bridge_round_duration_seconds", "How long a device's round of reads took.", bridge, s.roundDuration);
    histogram(m, "zarvo_bridge_set_latency_seconds", "From a command taken to its read-back confirming it.", bridge,
        s.commandLatency);
    return std::move(m.text());
}

struct MetricsCallbacks {
    static MHD_Result reply(MHD_Connection* c, unsigned status, std::string_view body, bool allow = false)
    {
        MHD_Response* r
            = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
            status == MHD_HTTP_OK ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8");
        if (allow) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        const MHD_Result queued = MHD_queue_response(c, status, r);
        MHD_destroy_response(r);
        return queued;
    }

    static MHD_Result onRequest(void* self, MHD_Connection* c, const char* url, const char* method, const char*,
        const char*, std::size_t* uploadSize, void** state)
    {
        static char seen;
        // Called first when the header is in: the answer waits for the end
        // of a body, which is read and dropped (a scrape has none).
        if (*state == nullptr) {
            *state = &seen;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            *uploadSize = 0;
            return MHD_YES;
        }
        auto* server = static_cast<MetricsServer*>(self);
        server->m_waiting.erase(c); // the answer may take as long as the client reads
        if (std::strcmp(url, "/metrics") != 0) return reply(c, MHD_HTTP_NOT_FOUND, "the metrics are at /metrics\n");
        const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
        if (!get && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", true);
        ++server->m_scrapes;
        return reply(c, MHD_HTTP_OK, server->m_render());
    }

    static void onConnection(void* self, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code)
    {
        auto* server = static_cast<MetricsServer*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server->m_waiting[c] = std::chrono::steady_clock::now();
        else
            server->m_waiting.erase(c);
    }

    // A request answered: on a kept-alive connection the next one is due
    // within the limit too (or the library's inactivity timeout ends it).
    static void onCompleted(void* self, MHD_Connection* c, void**, MHD_RequestTerminationCode code)
    {
        if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) return;
        static_cast<MetricsServer*>(self)->m_waiting[c] = std::chrono::steady_clock::now();
    }

    // The library's own lines (a refused bind, a connection over the
    // limit): kept for an error at start, and logged at most once in 10 s
    // per kind so that a flood of bad clients is not a flood of lines.
    static void onLog(void* self, const char* format, va_list args)
    {
        char line[256];
        std::vsnprintf(line, sizeof line, format, args);
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        auto* server = static_cast<MetricsServer*>(self);
        server->m_lastLog = text;
        BridgeLog::limited("metrics", text.substr(0, 24), BridgeLog::printable(text, {}, 160));
    }
};

namespace {

// The configured address as a socket address; the config has checked it.
sockaddr_storage socketAddress(const MetricsConfig& config, bool& v6)
{
    sockaddr_storage address{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6 = ::inet_pton(AF_INET6, config.host.c_str(), &a6->sin6_addr) == 1;
    if (v6) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<std::uint16_t>(config.port));
    } else {
        ::inet_pton(AF_INET, config.host.c_str(), &a4->sin_addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<std::uint16_t>(config.port));
    }
    return address;
}

} // namespace

MetricsServer::MetricsServer(asio::io_context& io, const MetricsConfig& config, Render render)
    : m_render(std::move(render))
    , m_watch(io)
    , m_timer(io)
{
    bool v6 = false;
    sockaddr_storage address = socketAddress(config, v6);
    // A client gets 10 s for its request and the answer (a slow one is
    // closed then); a header over 16 KiB is refused; past maxConnections
    // a new connection is closed at once. None of it waits on the loop.
    m_daemon = MHD_start_daemon(MHD_USE_EPOLL | MHD_USE_ERROR_LOG | (v6 ? MHD_USE_IPv6 : 0),
        static_cast<std::uint16_t>(config.port), nullptr, nullptr, &MetricsCallbacks::onRequest, this,
        // The logger first, so that the library's lines about the other
        // options come through it too.
        MHD_OPTION_EXTERNAL_LOGGER, &MetricsCallbacks::onLog, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT, maxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_CONNECTION_MEMORY_LIMIT, std::size_t(32 * 1024),
        MHD_OPTION_NOTIFY_CONNECTION, &MetricsCallbacks::onConnection, this, MHD_OPTION_NOTIFY_COMPLETED,
        &MetricsCallbacks::onCompleted, this, MHD_OPTION_END);
    const std::string where = (v6 ? "[" + config.host + "]" : config.host) + ":" + std::to_string(config.port);
    if (!m_daemon)
        throw std::runtime_error(
            "metrics: cannot listen on " + where + (m_lastLog.empty() ? std::string() : ": " + m_lastLog));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (!info || info->epoll_fd < 0) {
        MHD_stop_daemon(m_daemon);
        throw std::runtime_error("metrics: no epoll descriptor from libmicrohttpd");
    }
    m_watch.assign(info->epoll_fd);
    BridgeLog::line("metrics: serving http://" + where + "/metrics");
    arm();
}

MetricsServer::~MetricsServer()
{
    m_life.reset();
    m_timer.cancel();
    if (m_watch.is_open()) m_watch.release(); // the descriptor is libmicrohttpd's to close
    if (m_daemon) MHD_stop_daemon(m_daemon);
}

// The epoll descriptor is readable while any of the daemon's sockets has
// something for it; Asio re-arms it for each wait, so what one MHD_run
// left is seen again.
void MetricsServer::arm()
{
    if (m_armed) return;
    m_armed = true;
    m_watch.async_wait(asio::posix::descriptor_base::wait_read,
        [this, life = std::weak_ptr<const void>(m_life)](const std::error_code& ec) {
            if (ec || life.expired()) return;
            m_armed = false;
            run();
        });
}

// The socket of a request that is too slow is shut down; the library then
// reads its end and closes the connection as it does any other.
void MetricsServer::cutSlowRequests()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (now - it->second < requestLimit) {
            ++it;
            continue;
        }
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(it->first, MHD_CONNECTION_INFO_CONNECTION_FD))
            ::shutdown(info->connect_fd, SHUT_RDWR);
        BridgeLog::limited("metrics", "slow request",
            "a client did not send its request within " + std::to_string(requestLimit.count())
                + " s; its connection is closed");
        it = m_waiting.erase(it);
    }
}

// One non-blocking pass over what is ready, then the next deadline (the
// library's, a client's timeout, a slow request's, or a second) on a timer.
void MetricsServer::run()
{
    cutSlowRequests();
    MHD_run(m_daemon);
    arm();
    using namespace std::chrono;
    milliseconds wait = milliseconds::max();
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(m_daemon, &ms) == MHD_YES) wait = milliseconds(std::max<MHD_UNSIGNED_LONG_LONG>(ms, 1));
    const auto now = steady_clock::now();
    for (const auto& [connection, since] : m_waiting)
        wait = std::min(wait, duration_cast<milliseconds>(since + requestLimit - now) + milliseconds(1));
    // At least once a second all the same: at its connection limit the
    // library stops watching its listening socket, and takes it up again
    // only in a later pass, which no event of its epoll descriptor would
    // bring once the last connection is gone.
    wait = std::min(wait, milliseconds(1000));
    m_timer.expires_after(std::max(wait, milliseconds(1)));
    m_timer.async_wait([this, life = std::weak_ptr<const void>(m_life)](const std::error_code& ec) {
        if (ec || life.expired()) return;
        run();
    });
}

} // namespace ZarvoBridge
