// zarvo-bridge: every configured Zarvo device on an MQTT broker. One thread,
// one epoll loop (Asio) for the device connections, the broker connection
// (libmosquitto), the timers and the signals. See zarvo-bridge(8).

#include "Bridge.h"
#include "Config.h"
#include "zarvo/Escape.h"
#include "zarvo/StandardDescriptors.h"
#include "Log.h"
#include "zarvo/UsageError.h"
#include "zarvo/Version.h"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>

namespace {

// Where the build's prefix puts it: /etc/zarvo/bridge.toml in the package.
constexpr const char* defaultConfig = ZARVO_BRIDGE_DEFAULT_CONFIG;

void usage(std::FILE* to)
{
    std::fputs("Usage: zarvo-bridge [--config FILE] [--shard K/N]\n"
               "       zarvo-bridge --check-config FILE\n"
               "\n"
               "Bridges Zarvo digital I/O devices to an MQTT broker: each output, input\n"
               "and counter on a retained topic, commands on .../set and .../clear,\n"
               "availability with a last will, Home Assistant discovery.\n"
               "\n"
               "  --config FILE        the configuration (default " ZARVO_BRIDGE_DEFAULT_CONFIG ")\n"
               "  --shard K/N          be shard K of N bridges sharing FILE: poll the devices\n"
               "                       whose id hashes to K (default: [fleet] shard, else all)\n"
               "  --check-config FILE  check FILE and the files it names; print every\n"
               "                       error with its line and column; exit 2 on errors, else 0\n"
               "  --help               this text\n"
               "  --version            the version\n"
               "\n"
               "Signals: SIGHUP reads the configuration again; SIGTERM (or SIGINT) takes\n"
               "every device and the bridge offline and exits 0.\n"
               "Exit status: 0 stopped by a signal, 1 cannot run, 2 usage or configuration error.\n",
        to);
}

// One descriptor per device (and per /metrics client), plus a few: the soft limit is raised to the
// hard one, and a hard limit below what the devices need is said at once.
void raiseDescriptorLimit(std::size_t devices, std::size_t metricsConnections)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const rlim_t needed = devices + metricsConnections + 64;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        BridgeLog::line("warning: the descriptor limit is " + std::to_string(limit.rlim_cur) + ", and "
            + std::to_string(devices) + " devices need about " + std::to_string(needed)
            + " (raise LimitNOFILE= or ulimit -n)");
}

int checkConfig(const std::string& path)
{
    const ZarvoBridge::LoadResult result = ZarvoBridge::loadConfig(path);
    for (const ZarvoBridge::Finding& f : result.findings)
        std::fprintf(stderr, "%s\n", ZarvoBridge::describe(path, f).c_str());
    if (!result.config) return 2;
    std::printf("%s: ok, %zu device(s)\n", path.c_str(), result.config->devices.size());
    // Brokers limit the levels of a filter (ejabberd: 8 by default), and
    // refuse a longer one.
    for (const std::string& filter : ZarvoBridge::Bridge::commandFilters(*result.config)) {
        const auto levels = std::count(filter.begin(), filter.end(), '/') + 1;
        std::printf("subscribes to %s (%td levels)\n", escaped(filter).c_str(), levels);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any socket: a closed stderr must not become a device's
    // connection, which would then receive the log lines.
    if (StandardDescriptors::open().unopened) return 1;
    std::signal(SIGPIPE, SIG_IGN);
    // The rule of every program of the project: an option given twice, or
    // followed by another option where it wants its file, is a usage error
    // (which of two files was meant is not for the bridge to guess).
    const auto refused = [](const std::string& message) {
        std::fputs(usageError("zarvo-bridge", message).c_str(), stderr);
        return usageExitCode;
    };
    const auto isOption = [](std::string_view word) {
        const std::string_view name = word.substr(0, word.find('='));
        return name == "--config" || name == "--check-config" || name == "--shard" || name == "--help" || name == "-h"
            || name == "--version";
    };
    std::optional<std::string> config, check, shardText;
    std::string repeated;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("zarvo-bridge %s\n", projectVersion);
            return 0;
        }
        const std::string name = arg.substr(0, arg.find('='));
        std::optional<std::string>* target = name == "--config" ? &config
            : name == "--check-config"                          ? &check
            : name == "--shard"                                 ? &shardText
                                                                : nullptr;
        if (!target) return refused("unknown argument '" + escaped(arg) + "'");
        std::string file;
        if (name.size() < arg.size()) {
            file = arg.substr(name.size() + 1);
        } else if (i + 1 < argc && !isOption(argv[i + 1])) {
            file = argv[++i];
        } else {
            return refused(name + (name == "--shard" ? " needs K/N" : " needs a file"));
        }
        if (*target && repeated.empty()) repeated = name;
        *target = file;
    }
    if (!repeated.empty()) return refused(repeated + " is given more than once");
    if (config && check) return refused("--config and --check-config exclude each other");
    if (check) return checkConfig(*check);
    std::optional<ZarvoBridge::Shard> shard;
    if (shardText) {
        ZarvoBridge::Shard s;
        if (!ZarvoBridge::Shard::parse(*shardText, s))
            return refused("--shard needs K/N, K from 1 to N, N at most " + std::to_string(ZarvoBridge::Shard::maxCount)
                + ", not '" + escaped(*shardText) + "'");
        shard = s;
    }
    const std::string configPath = config.value_or(defaultConfig);

    ZarvoBridge::LoadResult loaded = ZarvoBridge::loadConfig(configPath);
    for (const ZarvoBridge::Finding& f : loaded.findings) BridgeLog::line(ZarvoBridge::describe(configPath, f));
    if (!loaded.config) return 2;
    if (shard) {
        loaded.config->shard = *shard;
        loaded.config->shardGiven = true;
    }
    const std::size_t mine = static_cast<std::size_t>(std::count_if(loaded.config->devices.begin(),
        loaded.config->devices.end(), [&](const auto& d) { return loaded.config->shard.takes(d.id); }));
    raiseDescriptorLimit(mine, loaded.config->metrics.enabled() ? ZarvoBridge::MetricsServer::maxConnections : 0);

    try {
        // One thread runs the loop. The broker's look-up thread posts into
        // it (the scheduler keeps its lock), but nothing else touches the
        // reactor from another thread: its I/O needs no locks.
        asio::io_context io(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
        ZarvoBridge::Bridge bridge(io, std::move(*loaded.config), configPath);
        asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
        std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& ec, int number) {
            if (ec) return;
            if (number == SIGHUP) {
                BridgeLog::line("SIGHUP: reading " + configPath + " again");
                bridge.reload();
                signals.async_wait(onSignal);
                return;
            }
            BridgeLog::line(std::string(number == SIGTERM ? "SIGTERM" : "SIGINT") + ": stopping");
            bridge.shutdown([&io] { io.stop(); });
        };
        signals.async_wait(onSignal);
        bridge.start();
        io.run();
        BridgeLog::line("stopped");
        return 0;
    } catch (const std::exception& e) {
        BridgeLog::line(std::string("error: ") + e.what());
        return 1;
    }
}
