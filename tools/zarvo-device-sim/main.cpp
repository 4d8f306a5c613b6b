// zarvo-device-sim: a simulated Zarvo digital I/O device for developing and
// testing the client without the hardware. See --help and docs/simulator.md.

#include "Console.h"
#include "DeviceServer.h"
#include "DeviceState.h"
#include "Options.h"
#include "SimLog.h"
#include "zarvo/StandardDescriptors.h"
#include "zarvo/Version.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <deque>
#include <sys/resource.h>
#include <vector>
#include <cstdio>

namespace {

// Each device holds a listening socket and its clients' sockets: the soft
// descriptor limit (often 1024) is raised to the hard one, and a hard limit
// too low for the devices asked for is said at once. The listener stops
// accepting near the limit either way, so nothing breaks; clients wait.
// The warning comes after the "listening on" lines, which come first.
std::string raiseDescriptorLimit(int devices)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const rlim_t needed = rlim_t(devices) * 2 + 32; // a listener and one client each
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        return "warning: the descriptor limit is " + std::to_string(limit.rlim_cur) + "; " + std::to_string(devices)
            + " devices with a client each need about " + std::to_string(needed);
    return {};
}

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

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zarvo-device-sim");
    QCoreApplication::setApplicationVersion(QString::fromLatin1(projectVersion));

    const ParsedOptions parsed = parseOptions(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    const SimOptions& options = *parsed.options;

    // N independent devices, each with its own state, listener and toggles.
    // std::deque: the servers keep references to their options and state.
    std::deque<SimOptions> perDevice;
    std::deque<DeviceState> states;
    std::deque<DeviceServer> servers;
    std::deque<QTimer> togglers;
    std::vector<Console::Device> consoleDevices;
    const std::string limitWarning = raiseDescriptorLimit(options.devices);
    for (int k = 0; k < options.devices; ++k) {
        SimOptions& own = perDevice.emplace_back(options);
        if (options.port != 0) own.port = static_cast<quint16>(options.port + k);
        DeviceState& state = states.emplace_back();
        state.setAlternateOutputs(options.alternateOutputs);
        DeviceServer& server = servers.emplace_back(own, state, nullptr);
        if (options.devices > 1) server.setLabel(" (device " + std::to_string(k) + ")");
        if (!server.listen()) {
            std::fprintf(stderr, "zarvo-device-sim: cannot listen on %s port %u: %s\n",
                qPrintable(options.listen.toString()), own.port, qPrintable(server.errorString()));
            return 1;
        }
        if (options.toggleInputsMs > 0) {
            QTimer& toggler = togglers.emplace_back();
            QObject::connect(&toggler, &QTimer::timeout, &app, [&state] { state.stepInputs(); });
            toggler.start(options.toggleInputsMs);
        }
        consoleDevices.push_back({&state, &server});
        SimLog::line("listening on " + server.listeningAddress().toStdString());
    }

    if (!limitWarning.empty()) SimLog::line(limitWarning);
    Console console(std::move(consoleDevices), nullptr);
    QObject::connect(&console, &Console::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    return QCoreApplication::exec();
}
