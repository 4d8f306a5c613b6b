// zarvo-ctl: the device from a shell. Reads, switches and watches one Zarvo
// digital I/O device with the request lines and reply framing the window
// uses, and ends with an exit code a script can act on.

#include "Connection.h"
#include "Failure.h"
#include "Options.h"
#include "Output.h"

#include <algorithm>
#include <cstdio>
#include <string>

using namespace ctl;

namespace {

using std::chrono::milliseconds;

const char* name(Target target)
{
    switch (target) {
    case Target::Outputs: return "outputs";
    case Target::Inputs: return "inputs";
    case Target::Counter0: return "counter0";
    case Target::Counter1: return "counter1";
    case Target::Counters: return "counters";
    }
    return "";
}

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

Failure noAnswer(const Connection& c, Target target)
{
    return Failure(NoAnswer,
        std::string("no answer from ") + c.peer() + " about the " + name(target) + " within "
            + std::to_string(c.timeoutMs()) + " ms (a device does not answer a wrong password)");
}

// A reply whose value does not convert sets no field, so its kind is
// unknown; with one request outstanding it is taken as the answer to it.
Failure unreadable(const Connection& c, const Reply& reply)
{
    return Failure(NotAsAsked, "the device's reply cannot be read: " + shown(*reply.failure, c.password()));
}

// Sends the requests and waits for the reply that answers `target`;
// replies of other kinds that come meanwhile are passed over.
State ask(Connection& c, const Requests& requests, Target target)
{
    c.send(requests);
    const Clock::time_point deadline = Clock::now() + milliseconds(c.timeoutMs());
    for (;;) {
        const std::optional<Reply> reply = c.nextReply(deadline);
        if (!reply) throw noAnswer(c, target);
        if (reply->failure) throw unreadable(c, *reply);
        const ReplyChanges& changes = reply->changes;
        if (!answers(changes, target)) continue;
        State state;
        take(changes, target, state, c.password());
        return state;
    }
}

void print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

Clock::time_point answerDeadline(const Options& o)
{
    return Clock::now() + milliseconds(o.timeoutMs);
}

int get(const Options& o, Connection& c)
{
    c.open(answerDeadline(o));
    Requests read(c.password());
    read.add(readRequest(o.target), channelOf(o.target));
    print(line(ask(c, read, o.target), o.format));
    return Success;
}

// The answer to the switch line shows the outputs too, but only a read made
// after it is what the device holds now.
int set(const Options& o, Connection& c)
{
    c.open(answerDeadline(o));
    ask(c, Requests(c.password()).add(Request::SwitchOutput, o.channel, o.on), Target::Outputs);
    const State state = ask(c, Requests(c.password()).add(Request::ReadOutputs), Target::Outputs);
    print(line(state, o.format));
    const bool now = o.channel == 0 ? *state.output0 : *state.output1;
    if (now != o.on)
        throw Failure(NotAsAsked,
            "output" + std::to_string(o.channel) + " is " + (now ? "on" : "off") + ": the device did not switch it "
                + (o.on ? "on" : "off"));
    return Success;
}

// An input that counts between the clear and the read-back makes the clear
// look unconfirmed; a script is better told than misled.
int clear(const Options& o, Connection& c)
{
    c.open(answerDeadline(o));
    const bool both = o.target == Target::Counters;
    const int channel = channelOf(o.target);
    Requests clearing(c.password());
    clearing.add(both ? Request::ClearBothCounters : Request::ClearCounter, channel);
    ask(c, clearing, o.target);
    Requests read(c.password());
    read.add(readRequest(o.target), channel);
    const State state = ask(c, read, o.target);
    print(line(state, o.format));
    for (const auto& [value, label] : {std::pair{state.counter0, "counter0"}, std::pair{state.counter1, "counter1"}}) {
        if (value && *value != 0)
            throw Failure(NotAsAsked, std::string(label) + " reads " + std::to_string(*value) + " after clearing");
    }
    return Success;
}

void note(const std::string& text)
{
    std::fprintf(stderr, "zarvo-ctl: %s\n", text.c_str());
}

std::string pauseText(milliseconds pause)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(pause.count()) / 1000.0);
    return text;
}

class Watch {
public:
    Watch(const Options& o, Connection& c)
        : m_o(o)
        , m_c(c)
        , m_round(c.password())
    {
        if (o.watched.outputs) m_targets.push_back(Target::Outputs);
        if (o.watched.inputs) m_targets.push_back(Target::Inputs);
        if (o.watched.counters) m_targets.push_back(Target::Counters);
        for (Target t : m_targets) m_round.add(readRequest(t));
        if (o.durationS)
            m_end = Clock::now()
                + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.durationS));
    }

    int run()
    {
        // The first connection and round must succeed: a wrong host, port or
        // password is reported at once instead of being retried for ever.
        if (!m_c.open(std::min(m_end, answerDeadline(m_o)))) return Success;
        const milliseconds interval(m_o.intervalMs);
        Clock::time_point next = Clock::now();
        milliseconds pause(500);
        bool answered = false;
        for (;;) {
            const Wait w = waitUntil(std::min(next, m_end));
            if (w == Wait::Stopped || Clock::now() >= m_end) return Success;
            next += interval;
            try {
                if (!round()) return Success;
                answered = true;
                pause = milliseconds(500);
            } catch (const Failure& f) {
                if (f.code() == NotAsAsked || !answered || !m_o.reconnect) throw;
                if (!reconnect(f.what(), pause)) return Success;
            }
            if (m_o.count && m_printed >= *m_o.count) return Success;
            // Late: the next round starts at once, without catching up the missed ones.
            next = std::max(next, Clock::now());
        }
    }

private:
    // One request per watched group, sent together; false when the watch
    // ends meanwhile.
    bool round()
    {
        m_c.send(m_round);
        const Clock::time_point deadline = std::min(answerDeadline(m_o), m_end);
        State state;
        std::size_t pending = m_targets.size();
        bool have[3] = {};
        while (pending > 0) {
            const std::optional<Reply> reply = m_c.nextReply(deadline);
            if (!reply) {
                if (stop::requested() || Clock::now() >= m_end) return false;
                for (std::size_t i = 0; i < m_targets.size(); ++i)
                    if (!have[i]) throw noAnswer(m_c, m_targets[i]);
            }
            if (reply->failure) throw unreadable(m_c, *reply);
            const ReplyChanges& changes = reply->changes;
            for (std::size_t i = 0; i < m_targets.size(); ++i) {
                if (have[i] || !answers(changes, m_targets[i])) continue;
                take(changes, m_targets[i], state, m_c.password());
                have[i] = true;
                --pending;
            }
        }
        if (m_printed == 0 || state != m_last) show(state);
        return true;
    }

    void show(const State& state)
    {
        const std::string time = utcNow();
        if (m_o.format == Format::Csv) {
            if (m_printed == 0) print(csvHeader());
            print(csvRow(state, time));
        } else {
            print(line(state, m_o.format, time));
        }
        // A log read while it grows, or a pipe, sees each line as it happens.
        std::fflush(stdout);
        m_last = state;
        ++m_printed;
    }

    // Pauses, growing to 10 s, between attempts; false when the watch ends meanwhile.
    bool reconnect(const std::string& why, milliseconds& pause)
    {
        m_c.close();
        std::string reason = why;
        for (;;) {
            note(reason + "; connecting again in " + pauseText(pause));
            if (waitUntil(std::min(Clock::now() + pause, m_end)) == Wait::Stopped || Clock::now() >= m_end)
                return false;
            pause = std::min(pause * 2, milliseconds(10000));
            try {
                if (!m_c.open(std::min(answerDeadline(m_o), m_end))) return false;
                note("connected again to " + m_c.peer());
                return true;
            } catch (const Failure& f) {
                if (Clock::now() >= m_end) return false;
                reason = f.what();
            }
        }
    }

    const Options& m_o;
    Connection& m_c;
    std::vector<Target> m_targets;
    Requests m_round;
    Clock::time_point m_end = Clock::time_point::max();
    State m_last;
    long m_printed = 0;
};

int run(int argc, char** argv)
{
    const Options o = parseOptions(argc, argv);
    if (o.help) {
        std::fputs(helpText(), stdout);
        return Success;
    }
    if (o.version) {
        std::puts("zarvo-ctl " ZARVO_VERSION);
        return Success;
    }
    Connection c(o.host, o.port, o.timeoutMs, o.trace, readPassword(o));
    switch (o.command) {
    case Command::Get: return get(o, c);
    case Command::Set: return set(o, c);
    case Command::Clear: return clear(o, c);
    case Command::Watch: stop::catchSignals(); return Watch(o, c).run();
    }
    return Success;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        std::fflush(stdout);
        note(f.what());
        return f.code();
    } catch (const std::exception& e) {
        note(e.what());
        return NoConnection;
    }
}
