#pragma once
// The simulator's command line.

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <optional>

// How replies leave a connection; see --help for each fault.
struct Faults {
    int delayMs = 0;    // each reply this late
    int splitMs = 0;    // each reply in two writes, this far apart
    int batch = 1;      // replies held back and written this many at a time
    int closeAfter = 0; // requests before the connection is closed (0: never)
    int resetAfter = 0; // requests before the connection is reset (0: never)
    bool flood = false;
    bool garbage = false;
    bool silent = false;
};

// Which "request:" lines the log gets: every one, each up to a rate per
// connection and then a count a second (the default), or none.
enum class RequestLogging { All, Limited, Off };

struct SimOptions {
    QHostAddress listen{QHostAddress::LocalHost};
    quint16 port = 8080;
    QByteArray password; // bytes as given on the command line
    QByteArray terminator{1, '\0'};
    int toggleInputsMs = 0;
    int devices = 1; // independent devices on port, port + 1, ...
    bool alternateOutputs = false;
    RequestLogging logRequests = RequestLogging::Limited;
    Faults faults;
};

// Result of reading the command line: the options, or the exit code to end
// with (0 after --help or --version, 2 after a bad flag, with a message on
// stderr).
struct ParsedOptions {
    std::optional<SimOptions> options;
    int exitCode = 0;
};

// Needs the application object; argv is read again for the password's bytes.
ParsedOptions parseOptions(int argc, char** argv);
