// zarvo-device-sim: a simulated Zarvo digital I/O device for developing and
// testing the client without the hardware. See --help and docs/simulator.md.

#include "Console.h"
#include "DeviceServer.h"
#include "DeviceState.h"
#include "Options.h"
#include "SimLog.h"
#include "Version.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// With stdin closed, the next socket opened would get descriptor 0 and the
// console would read the listening socket. /dev/null in its place reads as an
// immediate end of input instead.
void keepStdinDescriptorTaken()
{
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1) ::open("/dev/null", O_RDONLY); // the lowest free descriptor: 0
}

} // namespace

int main(int argc, char** argv)
{
    keepStdinDescriptorTaken();
    // A reader of stdout that has gone must not end the device: writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zarvo-device-sim");
    QCoreApplication::setApplicationVersion(QString::fromLatin1(projectVersion));

    const ParsedOptions parsed = parseOptions(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    const SimOptions& options = *parsed.options;

    DeviceState state;
    state.setAlternateOutputs(options.alternateOutputs);

    DeviceServer server(options, state, nullptr);
    if (!server.listen()) {
        std::fprintf(stderr, "zarvo-device-sim: cannot listen on %s port %u: %s\n",
            qPrintable(options.listen.toString()), options.port, qPrintable(server.errorString()));
        return 1;
    }

    QTimer toggler;
    if (options.toggleInputsMs > 0) {
        QObject::connect(&toggler, &QTimer::timeout, &app, [&state] { state.stepInputs(); });
        toggler.start(options.toggleInputsMs);
    }

    Console console(state, server, nullptr);
    QObject::connect(&console, &Console::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    SimLog::line("listening on " + server.listeningAddress().toStdString());
    return QCoreApplication::exec();
}
