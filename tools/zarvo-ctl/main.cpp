// zarvo-ctl: the device from a shell. Reads, switches and watches one Zarvo
// digital I/O device with the request lines and reply framing the window
// uses, and ends with an exit code a script can act on.

#include "Connection.h"
#include "Failure.h"
#include "Note.h"
#include "Options.h"
#include "Output.h"
#include "zarvo/UsageError.h"
#include "zarvo/Version.h"
#include "Watch.h"

#include <algorithm>
#include <sys/prctl.h>

using namespace Ctl;

namespace {

using std::chrono::milliseconds;

// Between two reads of a read-back that did not confirm yet.
constexpr milliseconds readBackPause{20};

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

State ask(Connection& c, const Requests& requests, const Options& o)
{
    State state;
    for (const Reply& answer : c.exchange(requests, answerDeadline(o))) take(answer, state, c.password());
    return state;
}

int get(const Options& o, Connection& c)
{
    c.open();
    print(line(ask(c, Requests(c.password()).add(readRequest(o.target), channelOf(o.target)), o), o.format));
    return Success;
}

// Reads back until `confirmed` holds or --timeout has passed since the
// first read; the last state read is returned either way. A device that is
// flooding has replies on their way that it sent before the change, and a
// slow one may take a moment to switch: each read is a request of its own,
// answered by what arrives after it.
State readBack(const Options& o, Connection& c, const Requests& read, bool (*confirmed)(const Options&, const State&))
{
    const Clock::time_point until = answerDeadline(o);
    const auto once = [&] {
        State state;
        for (const Reply& answer : c.exchange(read, until)) take(answer, state, c.password());
        return state;
    };
    State state = once();
    while (!confirmed(o, state) && Clock::now() + readBackPause < until) {
        if (waitUntil(Clock::now() + readBackPause) == Wait::Stopped) throw Stopped{};
        try {
            state = once();
        } catch (const Failure& f) {
            if (f.code() != NoAnswer) throw;
            break; // too late for another answer: the last one stands
        }
    }
    return state;
}

bool switched(const Options& o, const State& state)
{
    return (o.channel == 0 ? *state.output0 : *state.output1) == o.on;
}

bool cleared(const Options&, const State& state)
{
    return state.counter0.value_or(0) == 0 && state.counter1.value_or(0) == 0;
}

// The answer to the switch line shows the outputs too, but only a read made
// after it is what the device holds now.
int set(const Options& o, Connection& c)
{
    c.open();
    ask(c, Requests(c.password()).add(Request::SwitchOutput, o.channel, o.on), o);
    const State state = readBack(o, c, Requests(c.password()).add(Request::ReadOutputs), switched);
    print(line(state, o.format));
    if (!switched(o, state))
        throw Failure(NotAsAsked,
            "output" + std::to_string(o.channel) + " is " + (o.on ? "off" : "on") + ": the device did not switch it "
                + (o.on ? "on" : "off"));
    return Success;
}

// An input that counts between the clear and the read-back makes the clear
// look unconfirmed; a script is better told than misled.
int clear(const Options& o, Connection& c)
{
    c.open();
    const bool both = o.target == Target::Counters;
    const int channel = channelOf(o.target);
    ask(c, Requests(c.password()).add(both ? Request::ClearBothCounters : Request::ClearCounter, channel), o);
    const State state = readBack(o, c, Requests(c.password()).add(readRequest(o.target), channel), cleared);
    print(line(state, o.format));
    for (const auto& [value, label] : {std::pair{state.counter0, "counter0"}, std::pair{state.counter1, "counter1"}}) {
        if (value && *value != 0)
            throw Failure(NotAsAsked, std::string(label) + " reads " + std::to_string(*value) + " after clearing");
    }
    return Success;
}

// --retry: a one-shot command again, after a pause that grows as watch's
// does, when the device could not be reached or did not answer. A wrong
// answer is not tried again: it would come again.
int withRetries(const Options& o, Connection& c, int (*command)(const Options&, Connection&))
{
    milliseconds pause(500);
    for (int attempt = 0;; ++attempt) {
        try {
            return command(o, c);
        } catch (const Failure& f) {
            if (attempt >= o.retries || (f.code() != NoConnection && f.code() != NoAnswer)) throw;
            c.close();
            note(std::string(f.what()) + "; trying again in " + pauseText(pause));
            if (waitUntil(Clock::now() + pause) == Wait::Stopped) throw Stopped{};
            pause = std::min(pause * 2, milliseconds(10000));
        }
    }
}

int run(const Options& o)
{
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
    if (o.command == Command::Watch) Stop::catchSignals();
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
    try {
        const Options o = parseOptions(argc, argv);
        failureFormat = o.format;
        int code = Success;
        try {
            code = run(o);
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
