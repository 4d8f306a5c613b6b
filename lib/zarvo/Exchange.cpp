#include "zarvo/Exchange.h"

#include "zarvo/Escape.h"
#include "zarvo/IntConv.h"

#include <algorithm>

std::chrono::microseconds greetingQuiet(std::chrono::steady_clock::duration connectTook)
{
    using std::chrono::microseconds;
    const auto wait = 2 * std::chrono::duration_cast<microseconds>(connectTook) + microseconds(20000);
    return std::min(wait, microseconds(100000));
}

namespace {

// The values of a reply by the strict reading, or what makes it unreadable:
// a reply with any value that does not read is unreadable as a whole, and
// nothing of it is used. A reply of kind Other carries no values and is not
// unreadable.
struct Reading {
    Values values;
    std::optional<std::string> unreadable; // why, e.g. "counter0 is not a decimal number: '0x1F'"
};

std::string quoted(std::string_view text, std::string_view password)
{
    return "'" + escaped(text, password) + "'";
}

// The outputs or the inputs: after the first ";", up to the terminator.
void readBits(const Reply& reply, const char* what, std::optional<bool>& bit0, std::optional<bool>& bit1, Reading& out,
    std::string_view password)
{
    const std::string_view s = std::string_view(reply.bytes).substr(0, reply.bytes.size() - 1);
    const std::size_t semicolon = s.find(';');
    if (semicolon == std::string_view::npos) {
        out.unreadable = std::string(what) + " have no value: no ';'";
        return;
    }
    const std::string_view text = s.substr(semicolon + 1);
    const std::optional<std::uint64_t> value = decimalFrom(text, 3);
    if (!value) {
        out.unreadable = std::string(what) + " are not one of 0, 1, 2, 3: " + quoted(text, password);
        return;
    }
    bit0 = (*value & 1u) != 0;
    bit1 = (*value & 2u) != 0;
}

void readCounter(const std::optional<std::string>& text, const char* name, std::optional<std::uint64_t>& to,
    Reading& out, std::string_view password)
{
    if (out.unreadable) return;
    to = decimalFrom(text.value_or(""));
    if (!to) out.unreadable = std::string(name) + " is not a decimal number: " + quoted(text.value_or(""), password);
}

// What a kind of reply is about, as a report names it.
const char* about(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::Outputs: return "output";
    case ReplyKind::Inputs: return "input";
    case ReplyKind::Counter0: return "counter0";
    case ReplyKind::Counter1: return "counter1";
    case ReplyKind::Counters: return "counter";
    case ReplyKind::Other: break;
    }
    return "other";
}

bool isAction(Request request)
{
    return request == Request::SwitchOutput || request == Request::ClearCounter
        || request == Request::ClearBothCounters;
}

Reading strictReading(const Reply& reply, std::string_view password)
{
    Reading out;
    Values& v = out.values;
    const ReplyChanges& c = reply.changes;
    switch (reply.kind) {
    case ReplyKind::Outputs: readBits(reply, "the outputs", v.output0, v.output1, out, password); break;
    case ReplyKind::Inputs: readBits(reply, "the inputs", v.input0, v.input1, out, password); break;
    case ReplyKind::Counter0:
    case ReplyKind::Counter1:
        // "counterN;" and the value: the ";" too, which the window's reading skips unseen.
        if (reply.bytes.size() < 10 || reply.bytes[8] != ';')
            out.unreadable = std::string("no ';' after ") + reply.bytes.substr(0, 8);
        else if (reply.kind == ReplyKind::Counter0)
            readCounter(c.counter0, "counter0", v.counter0, out, password);
        else
            readCounter(c.counter1, "counter1", v.counter1, out, password);
        break;
    case ReplyKind::Counters:
        readCounter(c.counter0, "counter0", v.counter0, out, password);
        readCounter(c.counter1, "counter1", v.counter1, out, password);
        break;
    case ReplyKind::Other:
        // Bytes too long to be a reply; any other reply of no kind is no one's.
        if (reply.failure)
            out.unreadable = "the device sent more than " + std::to_string(ReplyReader::longestReply)
                + " bytes without the end of a reply";
        break;
    }
    if (out.unreadable) out.values = {};
    return out;
}

} // namespace

Exchange::Exchange(std::string password, Clock::duration timeout)
    : m_password(std::move(password))
    , m_timeout(timeout)
{
}

Exchange::Line Exchange::send(const Ask& ask, Clock::time_point now)
{
    setApartPrompt();
    const Sent sent{++m_sent, ask, answerKind(ask.request, ask.channel), now, now + m_timeout};
    m_open.push_back(sent);
    const bool one = ask.channel != 0;
    switch (ask.request) {
    case Request::SwitchOutput: m_pending[one ? Output1 : Output0] = Pending{sent, ask.on}; break;
    case Request::ClearCounter: m_pending[one ? Counter1 : Counter0] = Pending{sent}; break;
    case Request::ClearBothCounters: m_pending[Counter0] = m_pending[Counter1] = Pending{sent}; break;
    default: break;
    }
    return {sent.id, requestLine(ask.request, m_password, ask.channel, ask.on)};
}

// Unended bytes that no reply begins with are a prompt, not the beginning
// of the answer: read with it, they would make it unreadable.
void Exchange::setApartPrompt()
{
    if (!m_reader.waiting() || mayBeginReply(m_reader.piece())) return;
    m_reader.clear();
}

std::vector<Event> Exchange::feed(std::string_view bytes, Clock::time_point now)
{
    std::vector<Event> out;
    // Only the first reply of these bytes can have begun before them: the
    // piece that waited, now complete (or too long).
    const bool continuing = m_reader.waiting();
    std::vector<Reply> replies = m_reader.feed(bytes, now);
    out.reserve(replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i)
        take(std::move(replies[i]), i == 0 && continuing ? m_pieceBegan : m_sent, now, out);
    if (m_reader.waiting() && (!continuing || !replies.empty())) m_pieceBegan = m_sent;
    return out;
}

// `began`: the requests sent when the reply's first byte came; only those
// can be what it answers.
void Exchange::take(Reply reply, std::uint64_t began, Clock::time_point now, std::vector<Event>& out)
{
    Event e;
    std::vector<Event> after; // what the answer sets going: a read-back, a verdict
    Reading reading = strictReading(reply, m_password);
    const auto open = std::find_if(m_open.begin(), m_open.end(), [&](const Sent& o) { return o.answer == reply.kind; });
    if (reply.kind != ReplyKind::Other && open != m_open.end() && open->id <= began) {
        e.request = *open;
        m_open.erase(open);
    }
    const bool ofAKind = reply.kind != ReplyKind::Other;
    std::optional<Clock::time_point>& unaskedAt = m_unaskedAt[ofAKind ? std::size_t(reply.kind) : 0];
    const bool action = e.request && isAction(e.request->ask.request);
    if (reading.unreadable) {
        e.type = Event::Type::Unreadable;
        e.report = reply.kind == ReplyKind::Other
            ? *reading.unreadable + ": " + quoted(reply.bytes, m_password)
            : "unreadable reply " + quoted(reply.bytes, m_password) + ": " + *reading.unreadable;
        // Answered, but with nothing that could confirm it.
        if (action)
            forget(e.request->id);
        else if (e.request)
            readBack(*e.request, {}, now, after, e.confirms);
    } else if (e.request && unaskedAt && now - *unaskedAt < m_timeout) {
        e.type = Event::Type::Ambiguous;
        e.report = std::string("sends ") + about(reply.kind) + " replies nobody asked for";
        if (action)
            forget(e.request->id);
        else
            readBack(*e.request, {}, now, after, e.confirms);
    } else if (e.request) {
        e.type = Event::Type::Answer;
        e.values = reading.values;
        if (action)
            answered(*e.request, now, after);
        else
            readBack(*e.request, e.values, now, after, e.confirms);
    } else {
        e.type = Event::Type::Unasked;
        e.values = reading.values;
    }
    if (!e.request) {
        // What came on accept, before any request, is the greeting: one
        // reply of a kind. A second of a kind is a device that floods. Bytes
        // that neither reading can read (line noise that begins with "i")
        // cannot pass for an answer's values, and make none ambiguous.
        const auto kind = std::uint8_t(1u << std::size_t(reply.kind));
        const bool reads = !reading.unreadable || !reply.failure;
        if (ofAKind && reads && (began > m_greeted || (m_greeting & kind) != 0)) unaskedAt = now;
        if (ofAKind && reads && began == m_greeted) m_greeting |= kind;
    }
    e.reply = std::move(reply);
    out.push_back(std::move(e));
    for (Event& a : after) out.push_back(std::move(a));
}

Ask Exchange::readBackFor(const Sent& action)
{
    switch (action.ask.request) {
    case Request::SwitchOutput: return {Request::ReadOutputs};
    case Request::ClearCounter: return {Request::ReadCounter, action.ask.channel};
    default: return {Request::ReadBothCounters};
    }
}

namespace {

// A reply of this kind shows the output or counter `target` (Output0,
// Output1, Counter0, Counter1).
bool shows(ReplyKind kind, int target)
{
    switch (kind) {
    case ReplyKind::Outputs: return target <= 1;
    case ReplyKind::Counter0: return target == 2;
    case ReplyKind::Counter1: return target == 3;
    case ReplyKind::Counters: return target >= 2;
    default: return false;
    }
}

} // namespace

void Exchange::answered(const Sent& action, Clock::time_point now, std::vector<Event>& out)
{
    bool asked = false;
    for (std::optional<Pending>& p : m_pending) {
        if (!p || p->sent.id != action.id) continue;
        p->answeredAfter = m_sent;
        p->deadline = now + m_timeout;
        p->pause = readAgainFirst;
        if (asked) continue;
        asked = true;
        Event e;
        e.type = Event::Type::ReadAgain;
        e.request = action;
        e.readBack = readBackFor(action);
        out.push_back(std::move(e));
    }
}

bool Exchange::readBackOpen(const Pending& p, int t) const
{
    return std::any_of(
        m_open.begin(), m_open.end(), [&](const Sent& o) { return o.id > p.answeredAfter && shows(o.answer, t); });
}

// A read's answer, its values empty when it was unreadable or ambiguous.
void Exchange::readBack(const Sent& read, const Values& values, Clock::time_point now, std::vector<Event>& out,
    std::vector<std::uint64_t>& confirms)
{
    const std::optional<bool> shown[targets] = {
        values.output0,
        values.output1,
        values.counter0 ? std::optional<bool>(*values.counter0 == 0) : std::nullopt,
        values.counter1 ? std::optional<bool>(*values.counter1 == 0) : std::nullopt,
    };
    for (int t = 0; t < targets; ++t) {
        std::optional<Pending>& p = m_pending[std::size_t(t)];
        // Only a read sent after the action's answer came tells what it did.
        if (!p || p->answeredAfter == 0 || read.id <= p->answeredAfter || !shows(read.answer, t)) continue;
        const bool asked = shown[t] && (t == Output0 || t == Output1 ? *shown[t] == p->on : *shown[t]);
        if (asked) {
            const std::uint64_t id = p->sent.id;
            p.reset();
            if (std::none_of(m_pending.begin(), m_pending.end(), [&](const auto& q) { return q && q->sent.id == id; }))
                confirms.push_back(id);
            continue;
        }
        if (shown[t]) p->shown = values;
        if (now >= p->deadline) {
            if (!readBackOpen(*p, t)) unconfirmed(t, out);
            continue;
        }
        // Not yet: once more after a pause, as long as it can still tell.
        if (now + p->pause < p->deadline) p->readAt = now + p->pause;
        p->pause = std::min<Clock::duration>(2 * p->pause, readAgainLongest);
    }
}

void Exchange::unconfirmed(int t, std::vector<Event>& out)
{
    const Pending& p = *m_pending[std::size_t(t)];
    Event e;
    e.type = Event::Type::Unconfirmed;
    e.request = p.sent;
    e.doubt = p.shown ? Event::Doubt::ShowsOther : Event::Doubt::NoReadBack;
    e.values = p.shown.value_or(Values{});
    forget(p.sent.id);
    out.push_back(std::move(e));
}

void Exchange::forget(std::uint64_t action)
{
    for (std::optional<Pending>& p : m_pending)
        if (p && p->sent.id == action) p.reset();
}

std::optional<Exchange::Clock::time_point> Exchange::deadline() const
{
    std::optional<Clock::time_point> first = m_reader.deadline();
    const auto earlier = [&](Clock::time_point t) {
        if (!first || t < *first) first = t;
    };
    // Sent in order, with one timeout: the first open runs out first.
    if (!m_open.empty()) earlier(m_open.front().deadline);
    for (int t = 0; t < targets; ++t) {
        const std::optional<Pending>& p = m_pending[std::size_t(t)];
        if (!p || p->answeredAfter == 0) continue;
        if (p->readAt) earlier(*p->readAt);
        // A read-back still open settles it when it is answered or expires.
        if (!readBackOpen(*p, t)) earlier(p->deadline);
    }
    return first;
}

std::vector<Event> Exchange::expire(Clock::time_point now)
{
    std::vector<Event> out;
    for (Reply& reply : m_reader.expire(now)) take(std::move(reply), m_pieceBegan, now, out);

    const auto due = std::find_if(m_open.begin(), m_open.end(), [&](const Sent& o) { return o.deadline > now; });
    const std::vector<Sent> unanswered(m_open.begin(), due);
    m_open.erase(m_open.begin(), due);
    for (const Sent& o : unanswered) {
        Event e;
        e.type = Event::Type::Unanswered;
        e.request = o;
        e.report = unansweredText(o.answer);
        forget(o.id);
        out.push_back(std::move(e));
    }

    std::uint64_t asked = 0; // a clear of both is read back once
    for (int t = 0; t < targets; ++t) {
        std::optional<Pending>& p = m_pending[std::size_t(t)];
        if (!p || !p->readAt || *p->readAt > now) continue;
        p->readAt.reset();
        if (readBackOpen(*p, t) || p->sent.id == asked || p->deadline <= now) continue;
        asked = p->sent.id;
        Event e;
        e.type = Event::Type::ReadAgain;
        e.request = p->sent;
        e.readBack = readBackFor(p->sent);
        out.push_back(std::move(e));
    }

    for (int t = 0; t < targets; ++t) {
        const std::optional<Pending>& p = m_pending[std::size_t(t)];
        if (!p || p->answeredAfter == 0 || p->deadline > now || readBackOpen(*p, t)) continue;
        unconfirmed(t, out);
    }
    return out;
}

std::vector<Event> Exchange::end(Clock::time_point now)
{
    std::vector<Event> out;
    for (Reply& reply : m_reader.end()) take(std::move(reply), m_pieceBegan, now, out);
    return out;
}

std::string Exchange::unansweredText(ReplyKind kind) const
{
    using std::chrono::milliseconds;
    const auto ms = std::chrono::duration_cast<milliseconds>(m_timeout).count();
    const std::string within
        = " within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    if (m_reader.waiting())
        return "the reply " + quoted(m_reader.piece(), m_password) + " did not end" + within
            + " (a reply ends with NUL, LF or CR)";
    const char* what = kind == ReplyKind::Outputs ? "the outputs"
        : kind == ReplyKind::Inputs               ? "the inputs"
        : kind == ReplyKind::Counters             ? "the counters"
                                                  : about(kind);
    return std::string("no answer about ") + what + within + " (a device does not answer a wrong password)";
}

std::size_t Exchange::open() const
{
    return m_open.size();
}

void Exchange::reset()
{
    m_reader.clear();
    m_open.clear();
    for (std::optional<Pending>& p : m_pending) p.reset();
    m_unaskedAt.fill(std::nullopt);
    m_greeted = m_sent;
    m_greeting = 0;
}
