#pragma once
// What the command line and the environment ask zarvo-ctl to do.

#include "zarvo/Exchange.h"

#include <optional>
#include <string>

namespace Ctl {

enum class Command { Get, Set, Clear, Watch };

// The groups a line shows; a single counter is one half of the counters.
enum class Target { Outputs, Inputs, Counter0, Counter1, Counters };

enum class Format { Text, Json, Csv };

struct Groups {
    bool outputs = false;
    bool inputs = false;
    bool counters = false;
};

struct Options {
    bool help = false;
    bool version = false;

    Command command = Command::Get;
    Target target = Target::Outputs; // get and clear
    int channel = 0;                 // set
    bool on = false;                 // set
    Groups watched;                  // watch

    std::string host;
    int port = 80;
    int timeoutMs = int(replyTimeout.count());        // the one reply timeout of every program
    int connectTimeoutMs = int(replyTimeout.count()); // --timeout unless given
    Format format = Format::Text;
    int intervalMs = 250;
    std::optional<long> count;
    std::optional<double> durationS;
    bool every = false;
    bool reconnect = true;
    int retries = 0;
    bool trace = false;
    bool noPassword = false;
    std::optional<std::string> passwordFile;
};

// Reads argv and ZARVO_HOST / ZARVO_PORT / ZARVO_TIMEOUT. Throws
// Failure(Usage) with the problem; the value of a rejected password option
// is never quoted.
Options parseOptions(int argc, char** argv);

// ZARVO_PASSWORD, or the first line of --password-file without its line end
// ("-" is standard input). Throws Failure(Usage) when the file cannot be
// read, or when the password is empty without --no-password: an empty
// file or an unset variable is a mistake far more often than a device
// without a password.
std::string readPassword(const Options& options);

// --help: the usage, the commands, every option of the table, the exit codes.
std::string helpText();

} // namespace Ctl
