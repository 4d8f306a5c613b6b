#include "Watch.h"

#include "Failure.h"
#include "Note.h"

#include <algorithm>

namespace Ctl {

namespace {
using std::chrono::milliseconds;
} // namespace

Watch::Watch(const Options& o, Connection& c)
    : m_o(o)
    , m_c(c)
{
    // One request per watched group, sent together: each has its own kind
    // of reply, so a round is one exchange, with no two requests of a kind
    // outstanding.
    if (o.watched.outputs) m_round.push_back({Request::ReadOutputs});
    if (o.watched.inputs) m_round.push_back({Request::ReadInputs});
    if (o.watched.counters) m_round.push_back({Request::ReadBothCounters});
    if (o.durationS)
        m_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.durationS));
}

Clock::time_point Watch::answerDeadline() const
{
    return Clock::now() + milliseconds(m_o.timeoutMs);
}

int Watch::run()
{
    // The first connection and round must succeed, however short the
    // watch: a wrong host, port or password is reported at once instead of
    // being retried for ever, and a watch always shows the state once.
    m_c.open();
    round(answerDeadline());
    const milliseconds interval(m_o.intervalMs);
    Clock::time_point next = Clock::now() + interval;
    for (;;) {
        if (m_o.count && m_rows >= *m_o.count) return Success;
        try {
            m_c.pauseUntil(std::min(next, m_end));
            if (Clock::now() >= m_end) return Success;
            next += interval;
            round(std::min(answerDeadline(), m_end));
        } catch (const Failure& f) {
            if (f.code() == WriteFailed) throw;
            if (Clock::now() >= m_end) return Success;
            if (!m_o.reconnect) throw;
            if (!recover(f)) return Success;
        }
        // Late: the next round starts at once, without catching up the missed ones.
        next = std::max(next, Clock::now());
    }
}

void Watch::round(Clock::time_point deadline)
{
    const Values values = m_c.ask(m_round, deadline).values;
    const bool back = m_down;
    if (back) {
        // Only now: a device that takes connections but answers nothing
        // (stopped, hung) is not back.
        m_down = false;
        m_pauses.reset();
        note("connected again to " + m_c.peer());
        event("connected");
    }
    if (m_rows == 0 || back || m_o.every || values != m_last) show(values);
}

void Watch::show(const Values& values)
{
    const std::string time = utcNow();
    if (m_o.format == Format::Csv) {
        if (!m_header) print(csvHeader());
        m_header = true;
        print(csvRow(values, time), true);
    } else {
        print(line(values, m_o.format, time), true);
    }
    m_last = values;
    ++m_rows;
}

void Watch::event(std::string_view name, std::string_view why)
{
    if (m_o.format == Format::Text) return; // the note on stderr says it
    if (m_o.format == Format::Csv && !m_header) {
        print(csvHeader());
        m_header = true;
    }
    print(eventLine(m_o.format, utcNow(), name, why), true);
}

// Pauses between attempts as Backoff::forScripts grows them; false when the watch ends meanwhile.
bool Watch::recover(const Failure& failure)
{
    m_c.close();
    if (!m_down) event("lost", failure.what());
    m_down = true;
    std::string reason = failure.what();
    for (;;) {
        const milliseconds pause = m_pauses.next();
        note(reason + "; connecting again in " + pauseText(pause));
        if (waitUntil(std::min(Clock::now() + pause, m_end)) == Wait::Stopped || Clock::now() >= m_end) return false;
        try {
            m_c.open();
            return true;
        } catch (const Failure& f) {
            if (Clock::now() >= m_end) return false;
            reason = f.what();
        }
    }
}

} // namespace Ctl
