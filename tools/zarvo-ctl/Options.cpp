#include "Options.h"

#include "Failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ctl {

namespace {

constexpr const char* help = R"(Usage: zarvo-ctl [OPTIONS] get outputs|inputs|counter0|counter1|counters
       zarvo-ctl [OPTIONS] set output0|output1 on|off
       zarvo-ctl [OPTIONS] clear counter0|counter1|counters
       zarvo-ctl [OPTIONS] watch [outputs] [inputs] [counters]

Reads and switches a Zarvo digital I/O device over TCP, one line per answer
on standard output.

  get      read a group and print it
  set      switch an output, read the outputs back, and succeed only if the
           device shows the state asked for
  clear    clear a counter or both, read them back, and succeed only if they
           read 0
  watch    poll the named groups (all three when none is named): a first line
           with their whole state, then a line each time a value changes,
           each starting with the time in UTC

Options:
  --host H             the device: a host name or a dotted IPv4 address
                       (or ZARVO_HOST; required)
  --port N             its TCP port (or ZARVO_PORT; default 80)
  --timeout MS         how long to wait for a connection or an answer
                       (default 2000)
  --password-file F    read the password from the first line of F; - reads
                       standard input (otherwise ZARVO_PASSWORD, or none)
  --json               one JSON object per line
  --csv                watch: a header, then one CSV row per line
  --interval MS        watch: time between polling rounds (default 250)
  --count N            watch: stop after N lines
  --duration S         watch: stop after S seconds
  --no-reconnect       watch: end when the connection drops, instead of
                       connecting again
  --trace              show every request line and reply on standard error,
                       the password as ***
  -h, --help           show this help
  --version            show the version

The password is never taken from the command line, where other users can
see it, and never printed.

Exit status: 0 success; 1 the device answered, but not as asked (a value
that cannot be read, a state not confirmed); 2 usage error; 3 no connection
(refused, unreachable, unknown name, lost); 4 no answer within --timeout (a
device does not answer a wrong password).
)";

[[noreturn]] void usage(const std::string& message)
{
    throw Failure(Usage, message);
}

// Decimal digits only: what a script passes. A sign, blanks, hexadecimal or
// a trailing unit are refused rather than guessed at.
std::optional<long> decimal(std::string_view text, long minimum, long maximum)
{
    if (text.empty() || text.size() > 12) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < minimum || value > maximum) return std::nullopt;
    return value;
}

long number(const std::string& name, std::string_view text, long minimum, long maximum)
{
    const auto value = decimal(text, minimum, maximum);
    if (!value)
        usage(name + " wants a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum)
            + ", not '" + std::string(text) + "'");
    return *value;
}

// Seconds, whole or with a decimal fraction ("2", "0.5").
double seconds(std::string_view text)
{
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    const auto w = whole.empty() && !fraction.empty() ? std::optional<long>(0) : decimal(whole, 0, 31L * 24 * 3600);
    bool digits = dot == std::string_view::npos || (!fraction.empty() && fraction.size() <= 9);
    double part = 0, scale = 1;
    for (char c : fraction) {
        if (c < '0' || c > '9') digits = false;
        scale /= 10;
        part += (c - '0') * scale;
    }
    const double value = w ? double(*w) + part : 0;
    if (!w || !digits || value <= 0)
        usage("--duration wants a number of seconds greater than 0, not '" + std::string(text) + "'");
    return value;
}

// What get (all of them) or clear (only the counters) names.
std::optional<Target> targetNamed(std::string_view word, bool withOutputsAndInputs)
{
    static constexpr std::pair<std::string_view, Target> counters[]
        = {{"counter0", Target::Counter0}, {"counter1", Target::Counter1}, {"counters", Target::Counters}};
    for (const auto& [name, target] : counters)
        if (word == name) return target;
    if (withOutputsAndInputs && word == "outputs") return Target::Outputs;
    if (withOutputsAndInputs && word == "inputs") return Target::Inputs;
    return std::nullopt;
}

void readCommand(const std::vector<std::string_view>& words, Options& o)
{
    if (words.empty()) usage("no command given: get, set, clear or watch (see zarvo-ctl --help)");
    const std::string_view command = words.front();
    const std::size_t args = words.size() - 1;
    const auto word = [&](std::size_t i) { return std::string(words[i]); };
    if (command == "get") {
        o.command = Command::Get;
        if (args != 1) usage("get wants one of outputs, inputs, counter0, counter1, counters");
        const auto target = targetNamed(words[1], true);
        if (!target) usage("get wants one of outputs, inputs, counter0, counter1, counters, not '" + word(1) + "'");
        o.target = *target;
    } else if (command == "set") {
        o.command = Command::Set;
        if (args != 2) usage("set wants an output and a state: set output0|output1 on|off");
        if (words[1] == "output0")
            o.channel = 0;
        else if (words[1] == "output1")
            o.channel = 1;
        else
            usage("set wants output0 or output1, not '" + word(1) + "'");
        if (words[2] == "on")
            o.on = true;
        else if (words[2] == "off")
            o.on = false;
        else
            usage("set wants on or off, not '" + word(2) + "'");
    } else if (command == "clear") {
        o.command = Command::Clear;
        if (args != 1) usage("clear wants one of counter0, counter1, counters");
        const auto target = targetNamed(words[1], false);
        if (!target) usage("clear wants one of counter0, counter1, counters, not '" + word(1) + "'");
        o.target = *target;
    } else if (command == "watch") {
        o.command = Command::Watch;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "outputs")
                o.watched.outputs = true;
            else if (words[i] == "inputs")
                o.watched.inputs = true;
            else if (words[i] == "counters")
                o.watched.counters = true;
            else
                usage("watch wants outputs, inputs or counters, not '" + word(i) + "'");
        }
        if (args == 0) o.watched = {true, true, true};
    } else {
        usage("unknown command '" + std::string(command) + "': get, set, clear or watch");
    }
}

} // namespace

const char* helpText()
{
    return help;
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    std::vector<std::string_view> words;
    std::optional<std::string_view> port, host;
    bool csv = false, json = false;
    std::vector<std::string> watchOnly; // options given that only watch uses

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i) words.emplace_back(argv[i]);
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "-h") {
            o.help = true;
            continue;
        }
        // "--name value" or "--name=value"; only the name is ever quoted back.
        const std::size_t equals = arg.find('=');
        const std::string name(arg.substr(0, equals));
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) attached = arg.substr(equals + 1);
        if (name == "--password" || name == "--pw" || name == "--passwd")
            usage("the password is not taken from the command line, where other users can see it: set "
                  "ZARVO_PASSWORD or use --password-file");
        const auto flag = [&](bool& target) {
            if (attached) usage(name + " takes no value");
            target = true;
        };
        const auto value = [&]() -> std::string_view {
            if (attached) return *attached;
            if (i + 1 >= argc) usage(name + " wants a value");
            return argv[++i];
        };
        if (name == "--help")
            flag(o.help);
        else if (name == "--version")
            flag(o.version);
        else if (name == "--json")
            flag(json);
        else if (name == "--csv")
            flag(csv);
        else if (name == "--trace")
            flag(o.trace);
        else if (name == "--no-reconnect") {
            bool noReconnect = false;
            flag(noReconnect);
            o.reconnect = !noReconnect;
            watchOnly.push_back(name);
        } else if (name == "--host")
            host = value();
        else if (name == "--port")
            port = value();
        else if (name == "--timeout")
            o.timeoutMs = int(number(name, value(), 1, 24L * 3600 * 1000));
        else if (name == "--interval") {
            o.intervalMs = int(number(name, value(), 1, 24L * 3600 * 1000));
            watchOnly.push_back(name);
        } else if (name == "--count") {
            o.count = number(name, value(), 1, 2147483647L);
            watchOnly.push_back(name);
        } else if (name == "--duration") {
            o.durationS = seconds(value());
            watchOnly.push_back(name);
        } else if (name == "--password-file")
            o.passwordFile = std::string(value());
        else
            usage("unknown option '" + name + "' (see zarvo-ctl --help)");
    }
    if (o.help || o.version) return o;

    readCommand(words, o);
    if (json && csv) usage("--json and --csv exclude each other");
    if (csv && o.command != Command::Watch) usage("--csv is for watch only");
    if (!watchOnly.empty() && o.command != Command::Watch) usage(watchOnly.front() + " is for watch only");
    o.format = json ? Format::Json : csv ? Format::Csv : Format::Text;

    if (!host) {
        if (const char* env = std::getenv("ZARVO_HOST")) host = env;
    }
    if (!host || host->empty()) usage("no device given: use --host H or set ZARVO_HOST");
    o.host = std::string(*host);
    if (port) {
        o.port = int(number("--port", *port, 1, 65535));
    } else if (const char* env = std::getenv("ZARVO_PORT"); env && *env) {
        o.port = int(number("ZARVO_PORT", env, 1, 65535));
    }
    return o;
}

std::string readPassword(const Options& options)
{
    if (!options.passwordFile) {
        const char* env = std::getenv("ZARVO_PASSWORD");
        return env ? env : "";
    }
    const std::string& path = *options.passwordFile;
    const bool standardInput = path == "-";
    FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "re");
    if (!file) usage("cannot open the password file '" + path + "': " + std::strerror(errno));
    std::string line;
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') line.push_back(char(c));
    const bool failed = std::ferror(file);
    const int error = errno;
    if (!standardInput) std::fclose(file);
    if (failed) usage("cannot read the password file '" + path + "': " + std::strerror(error));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace ctl
