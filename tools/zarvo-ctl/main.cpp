// zarvo-ctl: the device from a shell. Reads, switches and watches one Zarvo
// digital I/O device with the request lines and reply framing the window
// uses, and ends with an exit code a script can act on.

#include "Connection.h"
#include "Failure.h"
#include "Note.h"
#include "Options.h"
#include "zarvo/Backoff.h"
#include "Lines.h"
#include "StandardOutput.h"
#include "zarvo/StandardDescriptors.h"
#include "zarvo/UsageError.h"
#include "zarvo/Version.h"
#include "Watch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/prctl.h>

using namespace Ctl;

namespace {

using std::chrono::milliseconds;

Request readRequest(Target target)
{
    switch (target) {
    case Target::Outputs: return Request::ReadOutputs;
    case Target::Inputs: return Request::ReadInputs;
    case Target::Counter0:
    case Target::Counter1: return Request::ReadCounter;
    case Target::Counters: return Request::ReadBothCounters;
    }
    return Request::ReadOutputs;
}

int channelOf(Target target)
{
    return target == Target::Counter1 ? 1 : 0;
}

Clock::time_point answerDeadline(const Options& o)
{
    return Clock::now() + milliseconds(o.timeoutMs);
}

int get(const Options& o, Connection& c)
{
    c.open();
    print(line(c.ask({{readRequest(o.target), channelOf(o.target)}}, answerDeadline(o)).values, o.format));
    return Success;
}

// The answer to a switch or a clear says that the device took the line;
// what it holds is told by the read-backs the Exchange asks for after it.
// Some time for them beyond the answer's own: the Exchange ends the wait
// (confirmed, unconfirmed or unanswered) within one timeout after the answer.
Answers withReadBack(const Options& o, Connection& c, const Ask& action)
{
    return c.ask({action}, Clock::now() + 3 * milliseconds(o.timeoutMs), true);
}

int set(const Options& o, Connection& c)
{
    c.open();
    const Answers a = withReadBack(o, c, {Request::SwitchOutput, o.channel, o.on});
    print(line(a.values, o.format));
    if (!a.confirmed) {
        const Values& shown = a.unconfirmed ? a.unconfirmed->values : Values{};
        const std::optional<bool> state = o.channel == 0 ? shown.output0 : shown.output1;
        throw Failure(NotAsAsked,
            "output" + std::to_string(o.channel) + " is " + (state ? (*state ? "on" : "off") : "unknown")
                + ": the device did not switch it " + (o.on ? "on" : "off"));
    }
    return Success;
}

// An input that counts between the clear and the read-back makes the clear
// look unconfirmed; a script is better told than misled.
int clear(const Options& o, Connection& c)
{
    c.open();
    const bool both = o.target == Target::Counters;
    const Answers a
        = withReadBack(o, c, {both ? Request::ClearBothCounters : Request::ClearCounter, channelOf(o.target), false});
    print(line(a.values, o.format));
    if (!a.confirmed) {
        const Values& shown = a.unconfirmed ? a.unconfirmed->values : Values{};
        for (const auto& [value, label] :
            {std::pair{shown.counter0, "counter0"}, std::pair{shown.counter1, "counter1"}}) {
            if (value && *value != 0)
                throw Failure(NotAsAsked, std::string(label) + " reads " + std::to_string(*value) + " after clearing");
        }
        throw Failure(NotAsAsked, "the device did not confirm the clear");
    }
    return Success;
}

// --retry: a one-shot command again, after a pause that grows as watch's
// does, when the device could not be reached or did not answer. A wrong
// answer is not tried again: it would come again.
int withRetries(const Options& o, Connection& c, int (*command)(const Options&, Connection&))
{
    Backoff pauses(Backoff::forScripts);
    for (int attempt = 0;; ++attempt) {
        try {
            return command(o, c);
        } catch (const Failure& f) {
            if (attempt >= o.retries || (f.code() != NoConnection && f.code() != NoAnswer)) throw;
            c.close();
            const milliseconds pause = pauses.next();
            note(std::string(f.what()) + "; trying again in " + pauseText(pause));
            if (waitUntil(Clock::now() + pause) == Wait::Stopped) throw Stopped{};
        }
    }
}

int run(const Options& o, bool outputClosed)
{
    // Its descriptor now holds /dev/null, which would take every line.
    if (outputClosed) throw Failure(WriteFailed, std::string("could not write the output: ") + std::strerror(EBADF));
    if (o.help) {
        print(helpText());
        return Success;
    }
    if (o.version) {
        print(std::string("zarvo-ctl ") + projectVersion + "\n");
        return Success;
    }
    std::string password = readPassword(o);
    // The password is in this process's memory from here on: no core dump,
    // and no ptrace by other processes of the same user.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A watch ends on SIGINT or SIGTERM, in a wait, whatever it waits for:
    // a name server, a connection, an answer, a pause.
    if (o.command == Command::Watch) {
        Stop::catchSignals();
        watchReader();
    }
    Connection c({o.host, o.port, o.timeoutMs, o.connectTimeoutMs, o.trace}, std::move(password));
    switch (o.command) {
    case Command::Get: return withRetries(o, c, get);
    case Command::Set: return withRetries(o, c, set);
    case Command::Clear: return withRetries(o, c, clear);
    case Command::Watch: return Watch(o, c).run();
    }
    return Success;
}

// The format a failure is told in: --json's, once the options are read.
Format failureFormat = Format::Text;

int fail(const Failure& f)
{
    if (f.code() == Usage) {
        std::fputs(usageError("zarvo-ctl", f.what()).c_str(), stderr);
        return f.code();
    }
    // What was printed before the failure (the state a read-back found) goes out first.
    if (f.code() != WriteFailed) {
        try {
            flushOutput();
        } catch (const Failure& w) {
            note(f.what());
            note(w.what());
            return WriteFailed;
        }
    }
    note(f.what());
    if (failureFormat == Format::Json && f.code() != WriteFailed) {
        try {
            print(failureLine(f.what(), f.code()));
            flushOutput();
        } catch (const Failure& w) {
            note(w.what());
            return WriteFailed;
        }
    }
    return f.code();
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything opens a descriptor: a socket must not become standard
    // output (the rows would go to the device) or standard error.
    const StandardDescriptors::Closed closed = StandardDescriptors::open();
    if (closed.unopened) return WriteFailed;
    try {
        const Options o = parseOptions(argc, argv);
        failureFormat = o.format;
        int code = Success;
        try {
            code = run(o, closed.output);
        } catch (const Stopped&) {
            code = Success;
        }
        flushOutput();
        return code;
    } catch (const Failure& f) {
        return fail(f);
    } catch (const std::exception& e) {
        return fail(Failure(NoConnection, e.what()));
    }
}
