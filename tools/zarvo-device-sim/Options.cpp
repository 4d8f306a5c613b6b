#include "Options.h"

#include "Console.h"
#include "zarvo/IntConv.h"
#include "zarvo/UsageError.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

// The text of --help before the flags. The commands come from the console,
// which runs them; docs/simulator.md holds a copy of the whole --help output,
// which a test keeps equal to it.
QString description()
{
    return QStringLiteral(R"(Simulated Zarvo digital I/O device.

Listens for TCP connections and answers the client's request lines
("GET /output?PW=<password>&", ... ; no line terminator) with replies such as
"output;3", "input;1", "counter0;42", "counter;5;7", each followed by the
terminator byte(s). It holds two outputs, two inputs and two counters; a counter
counts the rising edges (0 -> 1) of its input.

A request with a wrong password, and any unknown request or garbage, gets NO
reply: the device logs a "rejected:" line (the first five of a connection in
full, then a count each second) and keeps the connection open. A request
it answers is logged as a "request:" line, up to 1,000 a second on a connection
and then counted the same way (see --log-requests).
The password is never printed; logs show it as ***. A line that stops short
is judged once nothing more has come for 300 ms.

Faults combine: replies are gathered into batches, each batch (or reply) is
delayed, then split. Rejected lines count as requests for --close-after and
--reset-after.

Commands on standard input (one per line):
)") + QString::fromUtf8(Console::commands)
        + QStringLiteral("When standard input ends the simulator goes on serving.");
}

// Prints a usage error in the form every program of the project uses.
ParsedOptions refused(const QString& message)
{
    std::fputs(usageError("zarvo-device-sim", message.toStdString()).c_str(), stderr);
    return {std::nullopt, usageExitCode};
}

// A non-negative number option; nullopt when it is not one. Only decimal
// digits count: a blank or a sign (" 8", "+18082") is a script's mistake,
// not a choice.
std::optional<int> number(const QString& text, int minimum, int maximum)
{
    const auto value = decimalFrom(text.toStdString(), static_cast<std::uint64_t>(maximum));
    if (!value || *value < static_cast<std::uint64_t>(minimum)) return std::nullopt;
    return static_cast<int>(*value);
}

QString numberWanted(const QString& name, int minimum, int maximum, const QString& text)
{
    return QStringLiteral("--%1 wants a whole number from %2 to %3, not \"%4\"")
        .arg(name)
        .arg(minimum)
        .arg(maximum)
        .arg(text);
}

// QHostAddress reads " 127.0.0.1", "127.1" and "0x7f.1" as addresses; only
// the plain forms are taken, so that what is listened on is what was meant.
bool isPlainAddress(const QString& text, const QHostAddress& address)
{
    static const QRegularExpression dottedQuad(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    if (text.contains(QRegularExpression(QStringLiteral("\\s")))) return false;
    return address.protocol() != QAbstractSocket::IPv4Protocol || dottedQuad.match(text).hasMatch();
}

// The first option given more than once, or an empty string. A repeated flag
// is a mistake in the command line (which of the two was meant?), so it is
// refused rather than letting the last one win.
QString repeatedOption(const QCommandLineParser& parser)
{
    const QStringList names = parser.optionNames();
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names.indexOf(names[i], i + 1) > i) return names[i];
    }
    return {};
}

std::optional<QByteArray> terminator(const QString& name)
{
    if (name == u"nul") return QByteArray(1, '\0');
    if (name == u"lf") return QByteArray("\n");
    if (name == u"crlf") return QByteArray("\r\n");
    if (name == u"none") return QByteArray();
    return std::nullopt;
}

// The password's bytes exactly as on the command line. QCoreApplication's
// arguments are decoded text, which would turn bytes that are not valid UTF-8
// into replacement characters, so the --password is found in argv itself,
// stepping over the values of the other options as the parser does.
QByteArray rawPassword(int argc, char** argv, const QList<QCommandLineOption>& table)
{
    QByteArrayList withValue;
    for (const QCommandLineOption& option : table) {
        if (option.valueName().isEmpty()) continue;
        for (const QString& name : option.names()) withValue << name.toUtf8();
    }
    QByteArray password;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--") break;
        if (!arg.startsWith("--")) continue;
        const qsizetype equals = arg.indexOf('=');
        const QByteArray name = arg.mid(2, equals < 0 ? -1 : equals - 2);
        if (!withValue.contains(name)) continue;
        QByteArray value;
        if (equals >= 0)
            value = arg.mid(equals + 1);
        else if (i + 1 < argc)
            value = argv[++i];
        if (name == "password") password = value;
    }
    return password;
}

} // namespace

ParsedOptions parseOptions(int argc, char** argv)
{
    constexpr int longestMs = 24 * 3600 * 1000;
    constexpr int largestCount = std::numeric_limits<int>::max();
    constexpr int largestDevices = 10000;

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // The one list of the flags: the parser reads it, and so does the
    // search for the password's raw bytes, which must know which flags
    // take a value.
    const QList<QCommandLineOption> table{
        {"listen", "Address to listen on (an IPv4 or IPv6 address, default 127.0.0.1).", "ADDR", "127.0.0.1"},
        {"port",
            "TCP port to listen on (default 8080; 0 picks a free port). The actual port is printed "
            "as the first line: \"listening on ADDR:PORT\".",
            "N", "8080"},
        {"devices",
            "Serve N independent devices in this one process (1 to 10000, default 1), on ports PORT to "
            "PORT+N-1 (with --port 0 each on a free port, in order below the ephemeral ports), each with "
            "its own state, toggles and faults; one "
            "\"listening on\" line each, in order. Commands on stdin go to device 0 until \"device K\".",
            "N", "1"},
        {"password",
            "The device's password (default empty). Taken byte for byte; it may hold \"&\", \"=\", "
            "blanks or any other byte.",
            "PW", ""},
        {"terminator", "What ends each reply: nul (default), lf, crlf or none.", "nul|lf|crlf|none", "nul"},
        {"log-requests",
            "Which \"request:\" lines to log: all, limited (default: each, up to 1,000 a second on a "
            "connection, then one count a second) or off. Start-up, connection, rejection and fault lines "
            "are logged either way.",
            "MODE", "limited"},
        {"toggle-inputs",
            "Let the inputs change by themselves every MS ms: they count 0, 1, 2, 3 on their "
            "two bits, so the counters go up.",
            "MS"},
        {"alternate-outputs",
            "Flip both outputs before answering each \"read outputs\" request, so that "
            "every output reply differs from the last."},
        {"delay", "Fault: send each reply MS ms late.", "MS"},
        {"split", "Fault: write each reply in two writes, MS ms apart.", "MS"},
        {"batch",
            "Fault: hold replies back and write them N at a time in one write (what is held is written "
            "when the connection is about to close).",
            "N"},
        {"close-after", "Fault: close the connection after N requests (their replies are sent first).", "N"},
        {"reset-after",
            "Fault: reset the connection (SO_LINGER 0) after N requests (their replies are sent "
            "first).",
            "N"},
        {"flood",
            "Fault: once a client connects, send output, input and counter replies as fast as the "
            "connection takes them (requests are still answered in between)."},
        {"garbage", "Fault: every 10 ms send a few random bytes between replies."},
        {"silent", "Fault: accept connections and read requests, but never send anything."},
    };
    parser.addOptions(table);

    if (!parser.parse(QCoreApplication::arguments())) return refused(parser.errorText());
    // --help-all would add Qt's own options, of which a program without a
    // window has none worth telling: both print the same help.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // The usage line names the program as run (a path, often); the
        // text is the same wherever the program lies.
        QString text = parser.helpText();
        text.replace(QStringLiteral("Usage: ") + QCoreApplication::arguments().constFirst(),
            QStringLiteral("Usage: zarvo-device-sim"));
        std::fputs(qPrintable(text), stdout);
        return {std::nullopt, 0};
    }
    if (parser.isSet(version)) {
        std::printf("zarvo-device-sim %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return {std::nullopt, 0};
    }
    if (const QString repeated = repeatedOption(parser); !repeated.isEmpty())
        return refused(QStringLiteral("--%1 is given more than once").arg(repeated));
    if (!parser.positionalArguments().isEmpty())
        return refused(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst()));

    SimOptions options;
    if (!options.listen.setAddress(parser.value("listen")) || !isPlainAddress(parser.value("listen"), options.listen))
        return refused(QStringLiteral("--listen wants an IP address, not \"%1\"").arg(parser.value("listen")));
    const auto port = number(parser.value("port"), 0, 65535);
    if (!port) return refused(numberWanted("port", 0, 65535, parser.value("port")));
    const auto term = terminator(parser.value("terminator"));
    if (!term)
        return refused(
            QStringLiteral("--terminator wants nul, lf, crlf or none, not \"%1\"").arg(parser.value("terminator")));
    options.port = static_cast<quint16>(*port);
    const auto devices = number(parser.value("devices"), 1, largestDevices);
    if (!devices) return refused(numberWanted("devices", 1, largestDevices, parser.value("devices")));
    options.devices = *devices;
    if (options.port != 0 && options.port + options.devices - 1 > 65535)
        return refused(
            QStringLiteral("--port %1 with --devices %2 goes past port 65535").arg(options.port).arg(options.devices));
    options.terminator = *term;
    const QString logRequests = parser.value("log-requests");
    if (logRequests == u"all")
        options.logRequests = RequestLogging::All;
    else if (logRequests == u"off")
        options.logRequests = RequestLogging::Off;
    else if (logRequests != u"limited")
        return refused(QStringLiteral("--log-requests wants all, limited or off, not \"%1\"").arg(logRequests));
    options.password = rawPassword(argc, argv, table);
    options.alternateOutputs = parser.isSet("alternate-outputs");

    struct Numbered {
        const char* name;
        int minimum;
        int maximum;
        int* target;
    };
    Faults& faults = options.faults;
    const Numbered numbered[] = {
        {"toggle-inputs", 1, longestMs, &options.toggleInputsMs},
        {"delay", 0, longestMs, &faults.delayMs},
        {"split", 0, longestMs, &faults.splitMs},
        {"batch", 1, largestCount, &faults.batch},
        {"close-after", 1, largestCount, &faults.closeAfter},
        {"reset-after", 1, largestCount, &faults.resetAfter},
    };
    for (const Numbered& n : numbered) {
        if (!parser.isSet(n.name)) continue;
        const auto value = number(parser.value(n.name), n.minimum, n.maximum);
        if (!value) return refused(numberWanted(n.name, n.minimum, n.maximum, parser.value(n.name)));
        *n.target = *value;
    }
    faults.flood = parser.isSet("flood");
    faults.garbage = parser.isSet("garbage");
    faults.silent = parser.isSet("silent");

    if (faults.closeAfter && faults.resetAfter)
        return refused(QStringLiteral("--close-after and --reset-after exclude each other"));
    if (faults.silent && (faults.flood || faults.garbage))
        return refused(QStringLiteral("--silent sends nothing, so it excludes --flood and --garbage"));
    return {options, 0};
}
