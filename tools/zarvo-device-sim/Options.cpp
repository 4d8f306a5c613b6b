#include "Options.h"

#include "Console.h"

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
full, then a count each second) and keeps the connection open.
The password is never printed; logs show it as ***. A line that stops short
is judged once nothing more has come for 300 ms.

Faults combine: replies are gathered into batches, each batch (or reply) is
delayed, then split. Rejected lines count as requests for --close-after and
--reset-after.

Commands on standard input (one per line):
)") + QString::fromUtf8(Console::commands)
        + QStringLiteral("When standard input ends the simulator goes on serving.");
}

// A non-negative number option; nullopt (after a message) when it is not one.
// Only decimal digits count: toLongLong() alone would also take blanks and a
// sign (" 8", "+18082"), which a script passes by mistake, not on purpose.
std::optional<int> number(const QCommandLineParser& parser, const QString& name, int minimum, int maximum)
{
    const QString text = parser.value(name);
    const bool digits = !text.isEmpty() && text.size() <= 10
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const qlonglong value = digits ? text.toLongLong() : -1;
    if (!digits || value < minimum || value > maximum) {
        std::fprintf(stderr, "zarvo-device-sim: error: --%s wants a whole number from %d to %d, not \"%s\"\n",
            qPrintable(name), minimum, maximum, qPrintable(text));
        return std::nullopt;
    }
    return static_cast<int>(value);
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
    std::fprintf(
        stderr, "zarvo-device-sim: error: --terminator wants nul, lf, crlf or none, not \"%s\"\n", qPrintable(name));
    return std::nullopt;
}

// The password's bytes exactly as on the command line. QCoreApplication's
// arguments are decoded text, which would turn bytes that are not valid UTF-8
// into replacement characters, so the --password is found in argv itself,
// stepping over the values of the other options as the parser does.
QByteArray rawPassword(int argc, char** argv)
{
    const QByteArrayList withValue = {"listen", "port", "devices", "password", "terminator", "toggle-inputs", "delay",
        "split", "batch", "close-after", "reset-after"};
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

ParsedOptions failed()
{
    std::fputs("Try 'zarvo-device-sim --help'.\n", stderr);
    return {std::nullopt, 2};
}

} // namespace

ParsedOptions parseOptions(int argc, char** argv)
{
    constexpr int maxMs = 24 * 3600 * 1000;
    constexpr int maxCount = std::numeric_limits<int>::max();
    constexpr int maxDevices = 10000;

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions({
        {"listen", "Address to listen on (an IPv4 or IPv6 address, default 127.0.0.1).", "ADDR", "127.0.0.1"},
        {"port",
            "TCP port to listen on (default 8080; 0 picks a free port). The actual port is printed "
            "as the first line: \"listening on ADDR:PORT\".",
            "N", "8080"},
        {"devices",
            "Serve N independent devices in this one process (default 1), on ports PORT to PORT+N-1 "
            "(with --port 0 each on a free port), each with its own state, toggles and faults; one "
            "\"listening on\" line each, in order. Commands on stdin go to device 0 until \"device K\".",
            "N", "1"},
        {"password",
            "The device's password (default empty). Taken byte for byte; it may hold \"&\", \"=\", "
            "blanks or any other byte.",
            "PW", ""},
        {"terminator", "What ends each reply: nul (default), lf, crlf or none.", "nul|lf|crlf|none", "nul"},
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
    });

    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "zarvo-device-sim: error: %s\n", qPrintable(parser.errorText()));
        return failed();
    }
    if (parser.isSet(help)) {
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
    if (const QString repeated = repeatedOption(parser); !repeated.isEmpty()) {
        std::fprintf(stderr, "zarvo-device-sim: error: --%s is given more than once\n", qPrintable(repeated));
        return failed();
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "zarvo-device-sim: error: unexpected argument \"%s\"\n",
            qPrintable(parser.positionalArguments().constFirst()));
        return failed();
    }

    SimOptions options;
    if (!options.listen.setAddress(parser.value("listen")) || !isPlainAddress(parser.value("listen"), options.listen)) {
        std::fprintf(stderr, "zarvo-device-sim: error: --listen wants an IP address, not \"%s\"\n",
            qPrintable(parser.value("listen")));
        return failed();
    }
    const auto port = number(parser, "port", 0, 65535);
    const auto term = terminator(parser.value("terminator"));
    if (!port || !term) return failed();
    options.port = static_cast<quint16>(*port);
    const auto devices = number(parser, "devices", 1, maxDevices);
    if (!devices) return failed();
    options.devices = *devices;
    if (options.port != 0 && options.port + options.devices - 1 > 65535) {
        std::fprintf(stderr, "zarvo-device-sim: error: --port %u with --devices %d goes past port 65535\n",
            unsigned(options.port), options.devices);
        return failed();
    }
    options.terminator = *term;
    options.password = rawPassword(argc, argv);
    options.alternateOutputs = parser.isSet("alternate-outputs");

    struct Numbered {
        const char* name;
        int minimum;
        int maximum;
        int* target;
    };
    Faults& faults = options.faults;
    const Numbered numbered[] = {
        {"toggle-inputs", 1, maxMs, &options.toggleInputsMs},
        {"delay", 0, maxMs, &faults.delayMs},
        {"split", 0, maxMs, &faults.splitMs},
        {"batch", 1, maxCount, &faults.batch},
        {"close-after", 1, maxCount, &faults.closeAfter},
        {"reset-after", 1, maxCount, &faults.resetAfter},
    };
    for (const Numbered& n : numbered) {
        if (!parser.isSet(n.name)) continue;
        const auto value = number(parser, n.name, n.minimum, n.maximum);
        if (!value) return failed();
        *n.target = *value;
    }
    faults.flood = parser.isSet("flood");
    faults.garbage = parser.isSet("garbage");
    faults.silent = parser.isSet("silent");

    if (faults.closeAfter && faults.resetAfter) {
        std::fputs("zarvo-device-sim: error: --close-after and --reset-after exclude each other\n", stderr);
        return failed();
    }
    if (faults.silent && (faults.flood || faults.garbage)) {
        std::fputs("zarvo-device-sim: error: --silent sends nothing, so it excludes --flood and --garbage\n", stderr);
        return failed();
    }
    return {options, 0};
}
