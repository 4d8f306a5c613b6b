#include "Options.h"

#include "Address.h"
#include "zarvo/Escape.h"
#include "Failure.h"
#include "zarvo/IntConv.h"
#include "zarvo/NumberOption.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace Ctl {

namespace {

constexpr long longestMs = 24L * 3600 * 1000;
constexpr long longestDurationS = 366L * 24 * 3600;
// A password line, without its line end; the CR of a CR LF may follow it.
constexpr std::size_t longestPassword = 4096;

[[noreturn]] void usage(const std::string& message)
{
    throw Failure(Usage, message);
}

long number(std::string_view name, std::string_view text, long minimum, long maximum)
{
    const auto value = numberOption(text, std::uint64_t(minimum), std::uint64_t(maximum));
    if (!value) usage(numberWanted(name, std::uint64_t(minimum), std::uint64_t(maximum), text));
    return long(*value);
}

// Seconds, whole or with a decimal fraction ("2", "0.5"): what a person
// types; no exponent, no sign.
double seconds(std::string_view text)
{
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    const auto w = whole.empty() ? std::optional<std::uint64_t>(0) : decimalFrom(whole, longestDurationS);
    const bool fractionOk = dot == std::string_view::npos
        || (!fraction.empty() && fraction.size() <= 9 && decimalFrom(fraction).has_value());
    double value = w ? double(*w) : 0;
    double scale = 1;
    for (char c : fraction) {
        scale /= 10;
        value += (c - '0') * scale;
    }
    if (!w || !fractionOk || (whole.empty() && fraction.empty()) || value <= 0 || value > double(longestDurationS))
        usage("--duration wants seconds, like 2 or 0.5, more than 0 and at most " + std::to_string(longestDurationS)
            + ", not '" + escaped(text) + "'");
    return value;
}

// Which commands an option is for.
enum class Scope { All, Watch, OneShot };

struct Parsing {
    Options o;
    std::optional<std::string> host, port;
    bool json = false, csv = false, connectTimeoutGiven = false;
};

struct OptionRow {
    std::string_view name;
    std::string_view valueName; // empty: a switch, which takes no value
    Scope scope;
    void (*apply)(Parsing&, std::string_view value);
    std::string_view help; // lines for --help, "\n" between them
};

// The one list of the options: parsing, --help and their checks all read it;
// the man page and the completion are held to it by the tests.
constexpr std::array<OptionRow, 18> table{{
    {"--host", "H", Scope::All, [](Parsing& p, std::string_view v) { p.host = std::string(v); },
        "the device: a host name, an IPv4 or IPv6 address,\n"
        "perhaps with :PORT ([ADDR]:PORT for IPv6)\n"
        "(or ZARVO_HOST; required)"},
    {"--port", "N", Scope::All, [](Parsing& p, std::string_view v) { p.port = std::string(v); },
        "its TCP port (or ZARVO_PORT; default 80)"},
    {"--timeout", "MS", Scope::All,
        [](Parsing& p, std::string_view v) { p.o.timeoutMs = int(number("--timeout", v, 1, longestMs)); },
        "how long to wait for each answer, and for a\n"
        "connection unless --connect-timeout is given\n"
        "(or ZARVO_TIMEOUT; default 3000)"},
    {"--connect-timeout", "MS", Scope::All,
        [](Parsing& p, std::string_view v) {
            p.o.connectTimeoutMs = int(number("--connect-timeout", v, 1, longestMs));
            p.connectTimeoutGiven = true;
        },
        "how long the name look-up and the connection\n"
        "may take (default: --timeout)"},
    {"--password-file", "F", Scope::All, [](Parsing& p, std::string_view v) { p.o.passwordFile = std::string(v); },
        "read the password from the first line of F;\n"
        "- reads standard input (otherwise ZARVO_PASSWORD)"},
    {"--no-password", "", Scope::All, [](Parsing& p, std::string_view) { p.o.noPassword = true; },
        "the device has no password: send an empty one"},
    {"--json", "", Scope::All, [](Parsing& p, std::string_view) { p.json = true; },
        "one JSON object per line; a failure too, as\n"
        "{\"error\":\"...\",\"exit\":N}"},
    {"--csv", "", Scope::Watch, [](Parsing& p, std::string_view) { p.csv = true; },
        "watch: a header, then one CSV row per line"},
    {"--interval", "MS", Scope::Watch,
        [](Parsing& p, std::string_view v) { p.o.intervalMs = int(number("--interval", v, 1, longestMs)); },
        "watch: time from the start of one polling round\n"
        "to the next (default 250)"},
    {"--every", "", Scope::Watch, [](Parsing& p, std::string_view) { p.o.every = true; },
        "watch: a row at every round, not only when a\n"
        "value changes"},
    {"--count", "N", Scope::Watch,
        [](Parsing& p, std::string_view v) { p.o.count = number("--count", v, 1, 2147483647L); },
        "watch: stop after N rows of values (the CSV\n"
        "header and link events not counted)"},
    {"--duration", "S", Scope::Watch, [](Parsing& p, std::string_view v) { p.o.durationS = seconds(v); },
        "watch: stop after S seconds (a decimal fraction\n"
        "is allowed)"},
    {"--no-reconnect", "", Scope::Watch, [](Parsing& p, std::string_view) { p.o.reconnect = false; },
        "watch: end when the connection drops or a round\n"
        "fails, instead of connecting again"},
    {"--retry", "N", Scope::OneShot,
        [](Parsing& p, std::string_view v) { p.o.retries = int(number("--retry", v, 0, 100)); },
        "get, set, clear: try up to N times more when\n"
        "there is no connection or no answer, pausing\n"
        "0.5 s, 1 s, 2 s ... up to 10 s (default 0)"},
    {"--trace", "", Scope::All, [](Parsing& p, std::string_view) { p.o.trace = true; },
        "show on standard error every connection attempt,\n"
        "request line and reply, and what was dropped or\n"
        "skipped; the password as ***"},
    {"-h", "", Scope::All, [](Parsing& p, std::string_view) { p.o.help = true; }, ""},
    {"--help", "", Scope::All, [](Parsing& p, std::string_view) { p.o.help = true; }, "show this help"},
    {"--version", "", Scope::All, [](Parsing& p, std::string_view) { p.o.version = true; }, "show the version"},
}};

const OptionRow* optionNamed(std::string_view name)
{
    for (const OptionRow& row : table)
        if (row.name == name) return &row;
    return nullptr;
}

// A word that names an option of the table ("--port", "--port=81").
bool isOptionName(std::string_view word)
{
    return word.size() > 1 && word[0] == '-' && optionNamed(word.substr(0, word.find('='))) != nullptr;
}

// The value of an environment variable; nullopt when it is unset or empty,
// which a shell's "VAR=" means as often as a value.
std::optional<std::string_view> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string_view(value);
}

std::optional<HostText> hostFrom(std::string_view name, std::string_view text)
{
    std::optional<HostText> host = readHost(text);
    if (!host)
        usage(std::string(name)
            + " wants a name, an IPv4 or an IPv6 address, perhaps with :PORT ([ADDR]:PORT for IPv6), "
              "not '"
            + escaped(text) + "'");
    return host;
}

constexpr std::string_view helpHead = R"(Usage: zarvo-ctl [OPTIONS] get outputs|inputs|counter0|counter1|counters
       zarvo-ctl [OPTIONS] set output0|output1 on|off
       zarvo-ctl [OPTIONS] clear counter0|counter1|counters
       zarvo-ctl [OPTIONS] watch [outputs] [inputs] [counters]

Reads and switches a Zarvo digital I/O device over TCP, one line per answer
on standard output. An answer is a reply that arrived after its request.

  get      read a group and print it
  set      switch an output, read the outputs back, and succeed only if the
           device shows the state asked for
  clear    clear a counter or both, read them back, and succeed only if they
           read 0
  watch    poll the named groups (all three when none is named): a first row
           with their whole state, then a row each time a value changes,
           each starting with the time in UTC

Options:
)";

constexpr std::string_view helpTail = R"(
The password is never taken from the command line, where other users can
see it, and never printed.

Exit status:
  0  success (also a watch ended by SIGINT or SIGTERM)
  1  the device answered, but not as asked (another kind of reply, a value
     that cannot be read, a state not confirmed)
  2  usage error
  3  no connection (refused, unreachable, unknown name, lost)
  4  no answer within --timeout (a device does not answer a wrong password)
  5  could not write the output
)";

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
    if (words.empty()) usage("no command given: get, set, clear or watch");
    const std::string_view command = words.front();
    const std::size_t args = words.size() - 1;
    const auto word = [&](std::size_t i) { return escaped(words[i]); };
    // Words past what the command takes: one more is no better a group or
    // state than a missing one, but the message names what is too many.
    const auto atMost = [&](std::size_t most) {
        if (args > most) usage("too many arguments for " + std::string(command) + ": '" + word(most + 1) + "'");
    };
    if (command == "get") {
        o.command = Command::Get;
        atMost(1);
        if (args != 1) usage("get wants one of outputs, inputs, counter0, counter1, counters");
        const auto target = targetNamed(words[1], true);
        if (!target) usage("get wants one of outputs, inputs, counter0, counter1, counters, not '" + word(1) + "'");
        o.target = *target;
    } else if (command == "set") {
        o.command = Command::Set;
        atMost(2);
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
        atMost(1);
        if (args != 1) usage("clear wants one of counter0, counter1, counters");
        const auto target = targetNamed(words[1], false);
        if (!target) usage("clear wants one of counter0, counter1, counters, not '" + word(1) + "'");
        o.target = *target;
    } else if (command == "watch") {
        o.command = Command::Watch;
        for (std::size_t i = 1; i < words.size(); ++i) {
            bool* group = words[i] == "outputs" ? &o.watched.outputs
                : words[i] == "inputs"          ? &o.watched.inputs
                : words[i] == "counters"        ? &o.watched.counters
                                                : nullptr;
            if (!group) usage("watch wants outputs, inputs or counters, not '" + word(i) + "'");
            if (*group) usage("watch names " + word(i) + " twice");
            *group = true;
        }
        if (args == 0) o.watched = {true, true, true};
    } else {
        usage("unknown command '" + escaped(command) + "': get, set, clear or watch");
    }
}

void checkScope(const OptionRow& row, Command command)
{
    if (row.scope == Scope::Watch && command != Command::Watch) usage(std::string(row.name) + " is for watch only");
    if (row.scope == Scope::OneShot && command == Command::Watch)
        usage(std::string(row.name) + " is for get, set and clear; watch connects again by itself");
}

} // namespace

std::string helpText()
{
    std::string out(helpHead);
    constexpr std::size_t column = 24;
    for (const OptionRow& row : table) {
        if (row.help.empty()) continue;
        std::string head = "  " + std::string(row.name == "--help" ? "-h, --help" : row.name);
        if (!row.valueName.empty()) head += " " + std::string(row.valueName);
        head.resize(std::max(head.size() + 1, column), ' ');
        std::string_view help = row.help;
        for (bool first = true; !help.empty(); first = false) {
            const std::size_t end = help.find('\n');
            out += (first ? head : std::string(column, ' ')) + std::string(help.substr(0, end)) + "\n";
            help = end == std::string_view::npos ? std::string_view{} : help.substr(end + 1);
        }
    }
    out += helpTail;
    return out;
}

Options parseOptions(int argc, char** argv)
{
    Parsing p;
    std::vector<std::string_view> words;
    std::vector<const OptionRow*> given;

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
        // "--name value" or "--name=value"; only the name is ever quoted back.
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        if (name == "--password" || name == "--pw" || name == "--passwd")
            usage("the password is not taken from the command line, where other users can see it: set "
                  "ZARVO_PASSWORD or use --password-file");
        const OptionRow* row = optionNamed(name);
        if (!row) usage("unknown option '" + escaped(name) + "'");
        std::string_view value;
        if (row->valueName.empty()) {
            if (equals != std::string_view::npos) usage(std::string(name) + " takes no value");
        } else if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc && !isOptionName(argv[i + 1])) {
            value = argv[++i];
        } else {
            // "--host --password-file pw": the next word is an option of its
            // own, not the host; taking it as one would make "pw" the command.
            usage(std::string(name) + " wants a value");
        }
        row->apply(p, value);
        given.push_back(row);
    }
    Options& o = p.o;
    if (o.help || o.version) return o;
    // As every program of the project: which of two values was meant is not
    // for the program to guess, so neither wins.
    for (std::size_t i = 0; i < given.size(); ++i)
        if (std::find(given.begin() + std::ptrdiff_t(i) + 1, given.end(), given[i]) != given.end())
            usage(std::string(given[i]->name) + " is given more than once");

    readCommand(words, o);
    for (const OptionRow* row : given) checkScope(*row, o.command);
    if (p.json && p.csv) usage("--json and --csv exclude each other");
    o.format = p.json ? Format::Json : p.csv ? Format::Csv : Format::Text;

    if (o.noPassword && o.passwordFile) usage("--no-password and --password-file exclude each other");

    // An option wins over its variable, but a variable that cannot be read
    // is refused even then: it is a mistake that would surface the day the
    // option is left out.
    const std::optional<std::string_view> envHost = environment("ZARVO_HOST");
    const std::optional<std::string_view> envPort = environment("ZARVO_PORT");
    const std::optional<std::string_view> envTimeout = environment("ZARVO_TIMEOUT");
    const std::optional<HostText> fromEnv = envHost ? hostFrom("ZARVO_HOST", *envHost) : std::nullopt;
    // 0: not set (neither takes 0).
    const int portFromEnv = envPort ? int(number("ZARVO_PORT", *envPort, 1, 65535)) : 0;
    const int timeoutFromEnv = envTimeout ? int(number("ZARVO_TIMEOUT", *envTimeout, 1, longestMs)) : 0;

    if (p.host && p.host->empty()) usage("no device given: use --host H or set ZARVO_HOST");
    const std::optional<HostText> host = p.host ? hostFrom("--host", *p.host) : fromEnv;
    if (!host) usage("no device given: use --host H or set ZARVO_HOST");
    const std::string hostSource = p.host ? "--host" : "ZARVO_HOST";
    o.host = host->host;
    if (host->port && p.port) usage("the port is given twice, in " + hostSource + " and in --port");
    // ZARVO_PORT yields to --port and to a port in --host, but not to one in
    // ZARVO_HOST: two variables that disagree have no order between them.
    if (host->port && !p.host && portFromEnv != 0) usage("the port is given twice, in ZARVO_HOST and in ZARVO_PORT");
    if (host->port) {
        o.port = *host->port;
    } else if (p.port) {
        o.port = int(number("--port", *p.port, 1, 65535));
    } else if (portFromEnv != 0) {
        o.port = portFromEnv;
    }
    bool timeoutGiven = false;
    for (const OptionRow* row : given) timeoutGiven |= row->name == "--timeout";
    if (!timeoutGiven && timeoutFromEnv != 0) o.timeoutMs = timeoutFromEnv;
    if (!p.connectTimeoutGiven) o.connectTimeoutMs = o.timeoutMs;
    return o;
}

std::string readPassword(const Options& options)
{
    const auto required = [&](std::string password, const std::string& from) {
        if (options.noPassword) return std::string();
        if (password.empty()) usage(from + " gives an empty password; use --no-password for a device that has none");
        return password;
    };
    // One limit, whichever way the password comes; checked even where an
    // option gives the password, as every variable is.
    const char* env = std::getenv("ZARVO_PASSWORD");
    if (env && std::strlen(env) > longestPassword)
        usage("ZARVO_PASSWORD gives a password longer than " + std::to_string(longestPassword) + " bytes");
    if (options.noPassword) return {};
    if (!options.passwordFile) {
        if (!env)
            usage("no password given: set ZARVO_PASSWORD, use --password-file, or --no-password for a device "
                  "that has none");
        return required(env, "ZARVO_PASSWORD");
    }
    const std::string& path = *options.passwordFile;
    const bool standardInput = path == "-";
    FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "re");
    if (!file) usage("cannot open the password file '" + escaped(path) + "': " + std::strerror(errno));
    const std::string from = standardInput ? "standard input" : "the password file '" + escaped(path) + "'";
    // Read no further than a password can reach: the file may be endless
    // (/dev/zero, a device node, a pipe that never ends a line).
    std::string line;
    int c;
    while (line.size() <= longestPassword && (c = std::fgetc(file)) != EOF && c != '\n') line.push_back(char(c));
    const bool failed = std::ferror(file);
    const int error = errno;
    if (!standardInput) std::fclose(file);
    if (failed) usage("cannot read the password file '" + escaped(path) + "': " + std::strerror(error));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > longestPassword)
        usage(from + " gives no line of at most " + std::to_string(longestPassword) + " bytes");
    return required(std::move(line), from);
}

} // namespace Ctl
