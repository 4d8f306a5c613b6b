// zarvo-device-sim: a simulated Zarvo digital I/O device for developing and
// testing the client without the hardware. See --help and docs/simulator.md.

#include "Console.h"
#include "DeviceServer.h"
#include "DeviceState.h"
#include "Options.h"
#include "SimLog.h"
#include "SocketPoll.h"
#include "zarvo/StandardDescriptors.h"
#include "zarvo/Version.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QScopeGuard>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Each device holds a listening socket and its clients' sockets: the soft
// descriptor limit (often 1024) is raised to the hard one, which is returned.
rlim_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

// A limit that holds the listeners but not a client each is said after the
// "listening on" lines: the devices work, and clients wait for a free
// descriptor as they do at any limit. The soft limit has already been raised
// to the hard one, so the way out is a higher hard limit, set before the
// start by whatever starts the simulator.
std::string descriptorWarning(rlim_t limit, int devices)
{
    const rlim_t needed = rlim_t(devices) * 2 + 32; // a listener and one client each
    if (limit == RLIM_INFINITY || limit >= needed) return {};
    const std::string need = std::to_string(needed);
    return "warning: the descriptor limit is " + std::to_string(limit) + "; " + std::to_string(devices)
        + (devices == 1 ? " device with a client needs" : " devices with a client each need") + " about " + need
        + " (raise it before the start: ulimit -n " + need + " in the shell, LimitNOFILE=" + need
        + " in a systemd unit)";
}

// Why a device cannot listen; out of descriptors, with the limit and the need.
std::string listenFailure(const SimOptions& device, const DeviceServer& server, rlim_t limit, int devices)
{
    std::string why = "zarvo-device-sim: cannot listen on " + device.listen.toString().toStdString() + " port "
        + (device.port == 0 ? std::string("0 (any free one)") : std::to_string(device.port)) + ": "
        + server.errorString().toStdString();
    if (server.outOfDescriptors())
        why += " (the descriptor limit is " + std::to_string(limit) + "; " + std::to_string(devices)
            + " devices need one each to listen, and one per client)";
    return why + '\n';
}

// Descriptors held back while the devices bind. A start that runs out of
// descriptors must still have a few for what comes after the failure: the
// teardown, and the sanitizers' checks, which open a pipe to probe memory
// (without one they take live objects for destroyed ones).
class DescriptorReserve {
public:
    explicit DescriptorReserve(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) m_fds.push_back(fd);
        }
    }
    ~DescriptorReserve() { release(); }
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    void release()
    {
        for (const int fd : m_fds) ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

} // namespace

int main(int argc, char** argv)
{
    // Closed, 0 would make the console read a listening socket, and 1 or 2
    // would carry the log or an error message into a connection.
    if (StandardDescriptors::open().unopened) {
        std::fputs("zarvo-device-sim: cannot open /dev/null for a closed standard descriptor\n", stderr);
        return 1;
    }
    // A reader of stdout that has gone must not end the device: writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);

    // The log is flushed by the event loop (SimLog), not at every line.
    static char logBuffer[64 * 1024];
    std::setvbuf(stdout, logBuffer, _IOFBF, sizeof logBuffer);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zarvo-device-sim");
    QCoreApplication::setApplicationVersion(QString::fromLatin1(projectVersion));

    const ParsedOptions parsed = parseOptions(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    const SimOptions& options = *parsed.options;

    // N independent devices, each with its own state, listener and toggles.
    // std::deque: the servers keep references to their options and state.
    // Every device is bound before any is announced: a script that waits for
    // the "listening on" lines gets all of them, or none and exit code 1.
    SocketPoll poll(nullptr); // outlives the servers, which tell it when their sockets go
    std::deque<SimOptions> perDevice;
    std::deque<DeviceState> states;
    std::deque<DeviceServer> servers;
    const rlim_t descriptorLimit = raiseDescriptorLimit();
    // Declared after the servers, so that a failed start frees it before they go.
    DescriptorReserve reserve(8);
    // A fleet on --port 0: its ports taken in order (Listener::bindRange),
    // not searched for by the kernel one by one; any it could not find are.
    std::vector<int> bound = options.port == 0 && options.devices > 1
        ? Listener::bindRange(options.listen, options.devices)
        : std::vector<int>{};
    const auto closeAll = [&bound] {
        for (const int fd : bound)
            if (fd >= 0) ::close(fd);
        bound.clear();
    };
    // Short of ports or of descriptors: the devices bind one by one, as a
    // single device does, and a start that cannot fails the same way, with
    // descriptors left for the servers' construction and their teardown.
    if (bound.size() < static_cast<std::size_t>(options.devices)) closeAll();
    const auto closeUnused = qScopeGuard(closeAll);
    for (int k = 0; k < options.devices; ++k) {
        SimOptions& own = perDevice.emplace_back(options);
        if (options.port != 0) own.port = static_cast<quint16>(options.port + k);
        DeviceState& state = states.emplace_back();
        state.setAlternateOutputs(options.alternateOutputs);
        DeviceServer& server = servers.emplace_back(own, state, poll, nullptr);
        if (options.devices > 1) server.setLabel(" (device " + std::to_string(k) + ")");
        const std::size_t at = static_cast<std::size_t>(k);
        if (!(at < bound.size() ? server.listenOn(std::exchange(bound[at], -1)) : server.listen())) {
            std::fputs(listenFailure(own, server, descriptorLimit, options.devices).c_str(), stderr);
            return 1;
        }
    }
    reserve.release(); // for the clients
    std::vector<Console::Device> consoleDevices;
    for (std::size_t k = 0; k < servers.size(); ++k) {
        consoleDevices.push_back({&states[k], &servers[k]});
        SimLog::line("listening on " + servers[k].listeningAddress().toStdString());
    }
    if (const std::string warning = descriptorWarning(descriptorLimit, options.devices); !warning.empty())
        SimLog::line(warning);

    // What closed connections held goes back to the system: malloc keeps
    // freed memory for reuse, and after a flood of junk from hundreds of
    // clients that is tens of MiB, scattered. Once closing has been quiet
    // for a moment, the free pages are handed back.
    QTimer returnFreed;
    returnFreed.setSingleShot(true);
    returnFreed.setInterval(200);
    QObject::connect(&returnFreed, &QTimer::timeout, &app, [] { ::malloc_trim(0); });
    for (DeviceServer& server : servers)
        QObject::connect(&server, &DeviceServer::connectionClosed, &returnFreed, qOverload<>(&QTimer::start));

    // The inputs of every device step together.
    QTimer toggler;
    if (options.toggleInputsMs > 0) {
        QObject::connect(&toggler, &QTimer::timeout, &app, [&states] {
            for (DeviceState& state : states) state.stepInputs();
        });
        toggler.start(options.toggleInputsMs);
    }

    Console console(std::move(consoleDevices), nullptr);
    QObject::connect(&console, &Console::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &app, SimLog::flush);
    return QCoreApplication::exec();
}
