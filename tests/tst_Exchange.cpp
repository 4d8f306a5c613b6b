#include "zarvo/Escape.h"
#include "zarvo/Exchange.h"
#include "support/Loopback.h"

#include <QtTest>

#include <poll.h>

// A dialogue as a script of steps, run at times the test sets:
//   "> o" "> i" "> c" "> c0" "> c1"   read the outputs, inputs, both counters, one counter
//   "> s0+" "> s1-"                   switch output 0 on, output 1 off
//   "> x0" "> x1" "> x"               clear counter 0, counter 1, both
//   "< bytes"                         bytes read (\0 \n \r \\ as in C)
//   "+N"                              N ms pass, then expire() runs, as a program's timer would
//   "close"                           the connection has gone (reset)
//   "eof"                             the device closed its end (end(), then reset)
// Every event is written as one word and what it carries, in order:
//   answer#N o=10 i=01 c=5,7 c0=5 c1=7 confirms#M   unasked o=11 (or its bytes)
//   unreadable#N (the request it answers) or unreadable   ambiguous#N   unanswered#N after K others
//   read-again#N o (the switch or clear, the read to send)   unconfirmed#N shows o=00 (or unread)
// and "shown" is what the window shows after the last step: each reply's
// changes over the last, as it reads them, its first failure, and "waits"
// while a piece waits for its rest.

namespace {

std::string unescape(const QString& text)
{
    const QByteArray in = text.toLatin1();
    std::string out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        const char c = in[++i];
        out += c == '0' ? '\0' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

Ask askOf(const QString& code)
{
    static const QHash<QString, Ask> asks{
        {"o", {Request::ReadOutputs}},
        {"i", {Request::ReadInputs}},
        {"c", {Request::ReadBothCounters}},
        {"c0", {Request::ReadCounter, 0}},
        {"c1", {Request::ReadCounter, 1}},
        {"s0+", {Request::SwitchOutput, 0, true}},
        {"s0-", {Request::SwitchOutput, 0, false}},
        {"s1+", {Request::SwitchOutput, 1, true}},
        {"s1-", {Request::SwitchOutput, 1, false}},
        {"x0", {Request::ClearCounter, 0}},
        {"x1", {Request::ClearCounter, 1}},
        {"x", {Request::ClearBothCounters}},
    };
    if (!asks.contains(code)) qFatal("no such request in a script: %s", qPrintable(code));
    return asks.value(code);
}

std::string bits(const std::optional<bool>& a, const std::optional<bool>& b)
{
    return std::string(1, *a ? '1' : '0') + (*b ? '1' : '0');
}

std::string valuesText(const Values& v)
{
    std::string out;
    if (v.output0) out += " o=" + bits(v.output0, v.output1);
    if (v.input0) out += " i=" + bits(v.input0, v.input1);
    if (v.counter0 && v.counter1)
        out += " c=" + std::to_string(*v.counter0) + "," + std::to_string(*v.counter1);
    else if (v.counter0)
        out += " c0=" + std::to_string(*v.counter0);
    else if (v.counter1)
        out += " c1=" + std::to_string(*v.counter1);
    return out;
}

std::string eventText(const Event& e)
{
    const std::string id = e.request ? "#" + std::to_string(e.request->id) : "";
    switch (e.type) {
    case Event::Type::Answer: {
        std::string out = "answer" + id + valuesText(e.values);
        for (std::uint64_t c : e.confirms) out += " confirms#" + std::to_string(c);
        return out;
    }
    case Event::Type::Unasked: {
        const std::string values = valuesText(e.values);
        return "unasked" + (values.empty() ? " '" + escaped(e.reply.bytes) + "'" : values);
    }
    case Event::Type::Unreadable: return "unreadable" + id;
    case Event::Type::Ambiguous: return "ambiguous" + id;
    case Event::Type::ReadAgain: {
        const Ask& r = e.readBack;
        const char* what = r.request == Request::ReadOutputs ? " o"
            : r.request == Request::ReadBothCounters         ? " c"
            : r.channel == 0                                 ? " c0"
                                                             : " c1";
        return "read-again" + id + what;
    }
    case Event::Type::Unanswered: return "unanswered" + id;
    case Event::Type::Unconfirmed:
        return "unconfirmed" + id + (e.doubt == Event::Doubt::ShowsOther ? " shows" + valuesText(e.values) : " unread");
    }
    return "?";
}

// The window's display: each reply over the last, by the window's reading.
struct Shown {
    ReplyChanges changes;
    std::string failure;
    void apply(const Event& e)
    {
        if (e.type != Event::Type::Answer && e.type != Event::Type::Unasked && e.type != Event::Type::Unreadable
            && e.type != Event::Type::Ambiguous)
            return;
        changes = combined({Reply{ReplyKind::Other, changes, {}, {}}, e.reply});
        if (e.reply.failure && failure.empty()) failure = *e.reply.failure;
    }
    std::string text(bool waits) const
    {
        std::string out;
        const auto tick = [&](const char* name, const std::optional<bool>& b) {
            if (b) out += std::string(" ") + name + "=" + (*b ? "1" : "0");
        };
        tick("o0", changes.output0);
        tick("o1", changes.output1);
        tick("i0", changes.input0);
        tick("i1", changes.input1);
        if (changes.counter0) out += " c0='" + *changes.counter0 + "'";
        if (changes.counter1) out += " c1='" + *changes.counter1 + "'";
        if (!failure.empty()) out += " !" + failure;
        if (waits) out += " waits";
        return out.empty() ? out : out.substr(1);
    }
};

struct Run {
    QStringList events;
    QString shown;
    QStringList reports;
};

Run run(const QStringList& steps, std::string password = {})
{
    Exchange exchange(std::move(password));
    Exchange::Clock::time_point now{};
    Run result;
    Shown shown;
    const auto take = [&](const std::vector<Event>& events) {
        for (const Event& e : events) {
            result.events << QString::fromStdString(eventText(e));
            if (!e.report.empty()) result.reports << QString::fromStdString(e.report);
            shown.apply(e);
        }
    };
    for (const QString& step : steps) {
        if (step.startsWith("> ")) {
            exchange.send(askOf(step.mid(2)), now);
        } else if (step.startsWith("< ")) {
            take(exchange.feed(unescape(step.mid(2)), now));
        } else if (step.startsWith('+')) {
            now += std::chrono::milliseconds(step.mid(1).toInt());
            take(exchange.expire(now));
        } else if (step == "close") {
            exchange.reset();
        } else if (step == "eof") {
            take(exchange.end(now));
            exchange.reset();
        } else {
            qFatal("no such step in a script: %s", qPrintable(step));
        }
    }
    result.shown = QString::fromStdString(shown.text(exchange.waiting()));
    return result;
}

} // namespace

class tst_Exchange : public QObject {
    Q_OBJECT
private slots:
    void dialogue_data();
    void dialogue();
    void reports_data();
    void reports();
    void deadlineSaysWhenToExpire();
    void requestLinesCarryThePassword();
    void overLoopback();
};

void tst_Exchange::dialogue_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("shown");
    const auto row = [](const char* name, const QStringList& steps, const QString& events, const QString& shown) {
        QTest::newRow(name) << steps << events << shown;
    };

    // The devices of issue 25, as the three programs now see them alike.
    row("counters 0x1F;007", {"> c", "< counter;0x1F;007\\0"}, "unreadable#1", "c0='0x1F' c1='007'");
    row("counters -1;5", {"> c", "< counter;-1;5\\0"}, "unreadable#1", "c0='-1' c1='5'");
    row("counters with a blank", {"> c", "< counter; 7;5\\0"}, "unreadable#1", "c0=' 7' c1='5'");
    row("counters 007;18446744073709551615", {"> c", "< counter;007;18446744073709551615\\0"},
        "answer#1 c=7,18446744073709551615", "c0='007' c1='18446744073709551615'");
    row("a counter past 64 bits", {"> c1", "< counter1;18446744073709551616\\0"}, "unreadable#1",
        "c1='18446744073709551616'");
    row("a greeting on accept, then the round", {"< output;3\\0input;3\\0counter;99;99\\0", "> o", "> i", "> c"},
        "unasked o=11, unasked i=11, unasked c=99,99", "o0=1 o1=1 i0=1 i1=1 c0='99' c1='99'");
    row("the greeting's end after the request", {"< output;3\\0counter;9", "> c", "< 9;99\\0counter;1;2\\0"},
        "unasked o=11, unasked c=99,99, answer#1 c=1,2", "o0=1 o1=1 c0='1' c1='2'");
    // What a program feeds before a request is framed with what follows: a
    // CR's LF and an over-long run that end after the request answer nothing.
    row("fed up to a CR, its LF after the request", {"< i;3\\r", "> i", "< \\ni;2\\r\\n"},
        "unasked i=11, answer#1 i=01", "i0=0 i1=1");
    row("fed over-long run, its end after the request", {"< " + QString(70, 'x'), "> o", "< xx\\0output;1\\0"},
        "unreadable, answer#1 o=10",
        "o0=1 o1=0 !the device sent more than 64 bytes without the end of a reply: '" + QString(70, 'x') + "'");
    row("an answer 300 ms late, polled every 200 ms",
        {"> o", "+200", "+100", "< output;1\\0", "> o", "+200", "+100", "< output;2\\0"},
        "answer#1 o=10, answer#2 o=01", "o0=0 o1=1");
    row("answers every request with input;1",
        {"> o", "> c", "< input;1\\0", "< input;1\\0", "+3000", "> i", "< input;1\\0"},
        "unasked i=10, unasked i=10, unanswered#1, unanswered#2, answer#3 i=10", "i0=1 i1=0");

    // One rule for the outputs and the inputs.
    row("outputs 0 to 3", {"> o", "< output;2\\0"}, "answer#1 o=01", "o0=0 o1=1");
    row("outputs 5: no state of this device", {"> o", "< output;5\\0"}, "unreadable#1", "o0=1 o1=0");
    row("outputs in hex", {"> o", "< output;0x3\\0"}, "unreadable#1", "o0=1 o1=1");
    row("inputs with a sign", {"> i", "< input;+1\\0"}, "unreadable#1", "i0=1 i1=0");
    row("outputs without a value", {"> o", "< output\\0"}, "unreadable#1", "!'output' is not a valid integer value");
    row("a counter without its ;", {"> c0", "< counter0:5\\0"}, "unreadable#1", "c0='5'");

    // Pairing by kind, several kinds in flight.
    row("three kinds, answered out of order", {"> o", "> i", "> c", "< counter;1;2\\0input;1\\0output;3\\0"},
        "answer#3 c=1,2, answer#2 i=10, answer#1 o=11", "o0=1 o1=1 i0=1 i1=0 c0='1' c1='2'");
    row("one counter and both", {"> c0", "> c", "< counter;4;5\\0counter0;4\\0"}, "answer#2 c=4,5, answer#1 c0=4",
        "c0='4' c1='5'");
    row("a kind nobody asked for", {"> o", "< input;1\\0output;0\\0"}, "unasked i=10, answer#1 o=00",
        "o0=0 o1=0 i0=1 i1=0");
    row("replies of no kind", {"> o", "< x;3\\0Output;1\\0output;1\\0"},
        "unasked 'x;3\\x00', unasked 'Output;1\\x00', answer#1 o=10", "o0=1 o1=0");
    row("two of a kind, in the order sent", {"> o", "> o", "< output;1\\0", "< output;2\\0output;3\\0"},
        "answer#1 o=10, answer#2 o=01, unasked o=11", "o0=1 o1=1");
    row("a reply before its request", {"< input;2\\0", "> i", "< input;1\\0"}, "unasked i=01, answer#1 i=10",
        "i0=1 i1=0");
    row("a flood of unasked replies",
        {"< output;1\\0output;1\\0output;1\\0output;1\\0output;1\\0", "> o", "< output;1\\0output;1\\0output;0\\0"},
        "unasked o=10, unasked o=10, unasked o=10, unasked o=10, unasked o=10, ambiguous#1, unasked o=10, "
        "unasked o=00",
        "o0=0 o1=0");

    // Replies run together in one read, each applied over the last.
    row("three NUL replies", {"< o;1\\0i;2\\0counter;7;8\\0"}, "unasked o=10, unasked i=01, unasked c=7,8",
        "o0=1 o1=0 i0=0 i1=1 c0='7' c1='8'");
    row("later reply wins", {"< o;1\\0o;2\\0"}, "unasked o=10, unasked o=01", "o0=0 o1=1");
    row("bad piece, others applied", {"< o;z\\0i;3\\0o;q\\0"}, "unreadable, unasked i=11, unreadable",
        "i0=1 i1=1 !'z' is not a valid integer value");
    row("counter then output", {"< counter1;9\\0o;3\\0"}, "unasked c1=9, unasked o=11", "o0=1 o1=1 c1='9'");
    row("LF replies run together", {"< o;1\\ni;2\\n"}, "unasked o=10, unasked i=01", "o0=1 o1=0 i0=0 i1=1");
    row("LF counter, then output", {"< counter0;5\\no;3\\n"}, "unasked c0=5, unasked o=11", "o0=1 o1=1 c0='5'");
    row("CR LF replies run together", {"< o;1\\r\\ni;2\\r\\n"}, "unasked o=10, unasked i=01", "o0=1 o1=0 i0=0 i1=1");
    row("CR LF both counters", {"< counter;6;2\\r\\n"}, "unasked c=6,2", "c0='6' c1='2'");
    row("CR alone ends a reply", {"< i;1\\rcounter1;4\\r"}, "unasked i=10, unasked c1=4", "i0=1 i1=0 c1='4'");
    row("bad LF piece, others applied", {"< o;2\\ni;x\\ncounter0;9\\n"}, "unasked o=01, unreadable, unasked c0=9",
        "o0=0 o1=1 c0='9' !'x' is not a valid integer value");
    row("only NULs", {"< \\0\\0\\0"}, "", "");

    // Cut replies: the piece waits for its rest, and what began before a request answers nothing.
    row("cut before the request", {"> c0", "< counter0;12", "> c0", "< 34\\0counter0;5\\0"},
        "answer#1 c0=1234, answer#2 c0=5", "c0='5'");
    row("cut rest of a reply from before", {"< counter0;12", "> c0", "< 34\\0counter0;5\\0"},
        "unasked c0=1234, answer#1 c0=5", "c0='5'");
    row("counter cut after a NUL reply", {"> o", "> c0", "< o;1\\0counter0;12", "< 34\\0"},
        "answer#1 o=10, answer#2 c0=1234", "o0=1 o1=0 c0='1234'");
    row("rest would read as an output reply", {"> o", "> c0", "< counter0;5\\0c", "< ounter0;6\\0"},
        "answer#2 c0=5, unasked c0=6", "c0='6'");
    row("both counters in three reads", {"> c", "< counter;1", "< 0;2", "< 0\\0"}, "answer#1 c=10,20",
        "c0='10' c1='20'");
    row("output byte by byte, CR LF", {"> o", "< o", "< u", "< t", "< p", "< u", "< t", "< ;", "< 3", "< \\r", "< \\n"},
        "answer#1 o=11", "o0=1 o1=1");
    row("CR and LF in two reads", {"> c", "> i", "< counter;6;2\\r", "< \\ni;2\\r\\n"}, "answer#1 c=6,2, answer#2 i=01",
        "i0=0 i1=1 c0='6' c1='2'");
    row("output byte by byte, NUL", {"> o", "< o", "< u", "< t", "< p", "< u", "< t", "< ;", "< 3", "< \\0"},
        "answer#1 o=11", "o0=1 o1=1");
    for (int gap : {50, 150, 1000}) {
        for (const char* end : {"\\0", "\\n", "\\r\\n"}) {
            const QString name = QString(end) == "\\0" ? "NUL" : QString(end) == "\\n" ? "LF" : "CR LF";
            const QString wait = "+" + QString::number(gap);
            QTest::addRow("tail %d ms late, %s", gap, qPrintable(name))
                << QStringList{"> c0", "< counter0;1200991", wait, QString("< ") + end, "+1000"}
                << QString("answer#1 c0=1200991") << QString("c0='1200991'");
            QTest::addRow("value cut %d ms, %s", gap, qPrintable(name))
                << QStringList{"> o", "< output;", wait, QString("< 3") + end, "+1000"} << QString("answer#1 o=11")
                << QString("o0=1 o1=1");
        }
    }
    row("a letter may be cut too", {"< o;3x", "+1000"}, "", "waits");
    row("tail 1 s late", {"> c0", "< counter0;1200991", "+1000", "< \\0"}, "answer#1 c0=1200991", "c0='1200991'");
    row("a cut piece never ended", {"> o", "> i", "< o;3\\n", "< i;1", "+3000"}, "answer#1 o=11, unanswered#2",
        "o0=1 o1=1 waits");
    row("closed in the middle of a reply", {"> o", "< o;3\\noutp", "close", "< ut;0\\0"},
        "answer#1 o=11, unasked 'ut;0\\x00'", "o0=1 o1=1");

    // The network may cut a reply after any byte that a shown reply holds,
    // and send its rest one lost segment later: 1.2 s on a 600 ms link.
    row("cut after a comma, 1.2 s", {"> c", "< counter;1,", "+1200", "< 234;7\\0"}, "unreadable#1",
        "c0='1,234' c1='7'");
    row("cut after a blank, 1.2 s", {"> o", "< output; ", "+1200", "< 3\\0"}, "unreadable#1", "o0=1 o1=1");
    row("cut after a full stop, 1.2 s", {"> c0", "< counter0;1.", "+1200", "< 5\\0"}, "unreadable#1", "c0='1.5'");
    row("cut after a byte not yet seen to end a reply, 1.2 s", {"> c0", "< counter0;1#", "+1200", "< 2\\0"},
        "unreadable#1", "c0='1#2'");
    row("a blank is no terminator", {"> o", "> i", "> c1", "< output;1 input;3 counter1;8 ", "+3000"},
        "unanswered#1, unanswered#2, unanswered#3", "waits");

    // Other terminators. The first piece that ends on one is taken after a
    // quiet longer than that pause; once that byte has ended a reply, later
    // pieces that end on it are taken after 100 ms.
    row("foreign terminator, after the first quiet", {"> o", "< o;3#", "+1299", "+1"}, "answer#1 o=11", "o0=1 o1=1");
    row("foreign terminator, not before it", {"> o", "< o;3#", "+1299"}, "", "waits");
    row("foreign terminator known, later replies after 100 ms",
        {"> o", "< o;3#", "+1300", "> i", "< i;1#", "+99", "+1", "> c0", "< counter0;5#", "+100"},
        "answer#1 o=11, answer#2 i=10, answer#3 c0=5", "o0=1 o1=1 i0=1 i1=0 c0='5'");
    row("another foreign byte waits the first quiet again",
        {"> o", "< o;3#", "+1300", "> i", "< i;1!", "+100", "+1199", "+1"}, "answer#1 o=11, answer#2 i=10",
        "o0=1 o1=1 i0=1 i1=0");
    row("the terminator is learnt anew on each connection",
        {"> o", "< o;3#", "+1300", "close", "> o", "< o;1#", "+100"}, "answer#1 o=11", "o0=1 o1=1 waits");
    // Their last byte is the device's terminator: every one of them ends a reply.
    row("foreign terminator, replies together", {"> c", "> o", "< counter;5;7#output;1#", "+1300"},
        "answer#1 c=5,7, answer#2 o=10", "o0=1 o1=0 c0='5' c1='7'");
    row("foreign terminator, two single counters", {"> c0", "> c1", "< counter0;5#counter1;7#", "+1300"},
        "answer#1 c0=5, answer#2 c1=7", "c0='5' c1='7'");
    row("foreign terminator, the three reads of a connect",
        {"> o", "> i", "> c", "< output;2#input;1#", "< counter;3;4#", "+1300"},
        "answer#1 o=01, answer#2 i=10, answer#3 c=3,4", "o0=0 o1=1 i0=1 i1=0 c0='3' c1='4'");
    row("foreign terminator doubled, no empty reply", {"> o", "> i", "< o;3##i;1#", "+1300"},
        "answer#1 o=11, answer#2 i=10", "o0=1 o1=1 i0=1 i1=0");
    row("foreign terminators, each after its quiet", {"> o", "> i", "< o;1#", "+1300", "< i;2#", "+100"},
        "answer#1 o=10, answer#2 i=01", "o0=1 o1=0 i0=0 i1=1");
    row("foreign terminator doubled, unasked", {"< o;3##i;1#", "+1300"}, "unasked o=11, unasked i=10",
        "o0=1 o1=1 i0=1 i1=0");

    // The end of the stream ends a piece that ends on a foreign terminator,
    // the first one too, and drops one that may still be cut.
    row("closed right after foreign replies", {"> o", "> i", "> c", "< output;3#input;1#counter;5;7#", "+50", "eof"},
        "answer#1 o=11, answer#2 i=10, answer#3 c=5,7", "o0=1 o1=1 i0=1 i1=0 c0='5' c1='7'");
    row("closed after a cut reply", {"> c0", "< counter0;12", "eof"}, "", "");
    row("closed after a comma", {"> c", "< counter;1,", "eof"}, "", "");
    row("65 bytes without an end, then on", {"> o", "> i", "< o;1\\0counter0;" + QString(56, '7'), "< 8\\0i;2\\0"},
        "answer#1 o=10, unreadable, answer#2 i=01",
        "o0=1 o1=0 i0=0 i1=1 !the device sent more than 64 bytes without the end of a reply: 'counter0;"
            + QString(56, '7') + "'");
    row("65 bytes and an end", {"< counter0;" + QString(56, '5') + "\\n"}, "unreadable",
        "!the device sent more than 64 bytes without the end of a reply: 'counter0;" + QString(56, '5') + "\\x0a'");
    // Nothing more for 100 ms counts from the read that last added to the piece.
    row("quiet from the last read, not yet", {"> o", "< o;3", "+90", "< #", "+1299"}, "", "waits");
    row("quiet from the last read, then", {"> o", "< o;3", "+90", "< #", "+1299", "+1"}, "answer#1 o=11", "o0=1 o1=1");
    row("65 garbage bytes, dropped to the end", {"> o", "< " + QString(65, '#'), "< #o;1\\0o;2\\0"},
        "unreadable, answer#1 o=01",
        "o0=0 o1=1 !the device sent more than 64 bytes without the end of a reply: '" + QByteArray(65, '#') + "'");
    row("64 bytes and an end", {"> c0", "< counter0;" + QString(55, '5') + "\\n"}, "unreadable#1",
        "c0='" + QString(55, '5') + "'");

    // Deadlines.
    row("unanswered at the reply timeout, not before", {"> o", "+2999", "> i", "+1", "+2998", "< input;0\\0"},
        "unanswered#1, answer#2 i=00", "i0=0 i1=0");
    row("a late reply after its request expired", {"> o", "+3000", "< output;1\\0"}, "unanswered#1, unasked o=10",
        "o0=1 o1=0");

    // Switches and clears: confirmed by a read sent after their answer.
    row("switch, answer, read-back", {"> s0+", "< output;1\\0", "> o", "< output;1\\0"},
        "answer#1 o=10, read-again#1 o, answer#2 o=10 confirms#1", "o0=1 o1=0");
    row("the switch's answer alone confirms nothing", {"> s0+", "< output;1\\0", "+3000"},
        "answer#1 o=10, read-again#1 o, unconfirmed#1 unread", "o0=1 o1=0");
    row("a read sent before the answer is no read-back",
        {"> s1+", "> o", "< output;2\\0output;2\\0", "> o", "< output;2\\0"},
        "answer#1 o=01, read-again#1 o, answer#2 o=01, answer#3 o=01 confirms#1", "o0=0 o1=1");
    row("read-back shows the other state, a later one confirms",
        {"> s1-", "< output;2\\0", "> o", "< output;2\\0", "> o", "< output;0\\0"},
        "answer#1 o=01, read-again#1 o, answer#2 o=01, answer#3 o=00 confirms#1", "o0=0 o1=0");
    row("never switched", {"> s0+", "< output;0\\0", "+100", "> o", "< output;0\\0", "+2900"},
        "answer#1 o=00, read-again#1 o, answer#2 o=00, unconfirmed#1 shows o=00", "o0=0 o1=0");
    row("an unanswered switch", {"> s0+", "+3000"}, "unanswered#1", "");
    row("an unreadable answer to a switch", {"> s0+", "< output;9\\0", "> o", "< output;1\\0", "+3000"},
        "unreadable#1, answer#2 o=10", "o0=1 o1=0");
    row("a newer switch takes the older one's place",
        {"> s0+", "< output;0\\0", "> s0-", "< output;0\\0", "> o", "< output;0\\0"},
        "answer#1 o=00, read-again#1 o, answer#2 o=00, read-again#2 o, answer#3 o=00 confirms#2", "o0=0 o1=0");
    row("clear one, read both", {"> x1", "< counter1;0\\0", "> c", "< counter;5;0\\0"},
        "answer#1 c1=0, read-again#1 c1, answer#2 c=5,0 confirms#1", "c0='5' c1='0'");
    row("clear both, counted between",
        {"> x", "< counter;0;0\\0", "> c", "< counter;0;1\\0", "> c1", "< counter1;0\\0"},
        "answer#1 c=0,0, read-again#1 c, answer#2 c=0,1, answer#3 c1=0 confirms#1", "c0='0' c1='0'");
    // Asked again after a read that did not confirm, the pause doubling,
    // until the deadline; a read-back open then is waited for.
    row("read again, the pause doubling",
        {"> s0+", "< output;0\\0", "> o", "< output;0\\0", "+19", "+1", "> o", "< output;0\\0", "+39", "+1", "> o",
            "< output;1\\0"},
        "answer#1 o=00, read-again#1 o, answer#2 o=00, read-again#1 o, answer#3 o=00, read-again#1 o, "
        "answer#4 o=10 confirms#1",
        "o0=1 o1=0");
    row("a read-back open at the deadline is waited for",
        {"> s0+", "< output;0\\0", "+2990", "> o", "+20", "< output;1\\0"},
        "answer#1 o=00, read-again#1 o, answer#2 o=10 confirms#1", "o0=1 o1=0");
    row("a read-back open at the deadline, showing otherwise",
        {"> s0+", "< output;0\\0", "+2990", "> o", "+20", "< output;0\\0", "+1000"},
        "answer#1 o=00, read-again#1 o, answer#2 o=00, unconfirmed#1 shows o=00", "o0=0 o1=0");
    row("the window's poll is the read-back: none asked while it is open",
        {"> s1+", "> o", "< output;2\\0", "< output;0\\0", "+20", "> o", "+20", "< output;2\\0"},
        "answer#1 o=01, read-again#1 o, answer#2 o=00, answer#3 o=01 confirms#1", "o0=0 o1=1");
    row("an unreadable read-back, read again",
        {"> x0", "< counter0;0\\0", "> c0", "< counter0;x\\0", "+20", "> c0", "< counter0;0\\0"},
        "answer#1 c0=0, read-again#1 c0, unreadable#2, read-again#1 c0, answer#3 c0=0 confirms#1", "c0='0'");
    row("clear both, the read-back unanswered", {"> x", "< counter;0;0\\0", "> c", "+3000"},
        "answer#1 c=0,0, read-again#1 c, unanswered#2, unconfirmed#1 unread", "c0='0' c1='0'");

    // Prompts without an end, before a request.
    for (const char* prompt : {"OK>", "Welcome", "Ready.", "ZARVO 1.2", "connected>"})
        QTest::addRow("prompt %s, then the answer", prompt) << QStringList{QString("< ") + prompt, "> i",
            "< input;1\\0"} << QString("answer#1 i=10") << QString("i0=1 i1=0");
    row("a reply's beginning before the request stays joined", {"< inp", "> i", "< ut;3\\0input;1\\0"},
        "unasked i=11, answer#1 i=10", "i0=1 i1=0");
    row("never split counter0;12 after its c", {"> c0", "< c", "> o", "< ounter0;12\\0output;1\\0"},
        "answer#1 c0=12, answer#2 o=10", "o0=1 o1=0 c0='12'");
    row("a prompt that is a reply's beginning swallows the answer", {"< ok>", "> o", "< output;1\\0", "+3000"},
        "unasked o=10, unanswered#1", "o0=1 o1=0");

    // Unasked replies of the kind asked make its answers ambiguous for one
    // reply timeout; the greeting does not.
    row("a greeting of the kind asked", {"< counter;9;9\\0", "> c", "< counter;1;2\\0"},
        "unasked c=9,9, answer#1 c=1,2", "c0='1' c1='2'");
    row("a flood of the kind asked before the first request",
        {"< counter;9;9\\0counter;5;5\\0", "> c", "< counter;1;2\\0"}, "unasked c=9,9, unasked c=5,5, ambiguous#1",
        "c0='1' c1='2'");
    row("a flood of the kind asked", {"> c", "< counter;1;2\\0", "< counter;5;8\\0", "> c", "< counter;1;2\\0"},
        "answer#1 c=1,2, unasked c=5,8, ambiguous#2", "c0='1' c1='2'");
    row("a flood of the kind asked: the real answer comes after a flood reply",
        {"> c", "< counter;1;2\\0", "< counter;5;8\\0", "> c", "< counter;7;7\\0counter;1;2\\0"},
        "answer#1 c=1,2, unasked c=5,8, ambiguous#2, unasked c=1,2", "c0='1' c1='2'");
    row("unasked noise of the kind asked, unreadable by both readings",
        {"> i", "< input;1\\0", "< iqz\\0", "> i", "< input;2\\0"}, "answer#1 i=10, unreadable, answer#2 i=01",
        "i0=0 i1=1 !'iqz' is not a valid integer value");
    row("unasked of another kind", {"> c", "< counter;1;2\\0", "< input;1\\0", "> c", "< counter;1;2\\0"},
        "answer#1 c=1,2, unasked i=10, answer#2 c=1,2", "i0=1 i1=0 c0='1' c1='2'");
    row("answers count again one timeout after the last unasked",
        {"> c", "< counter;1;2\\0", "< counter;5;8\\0", "+2999", "> c", "< counter;1;2\\0", "+1", "> c",
            "< counter;3;4\\0"},
        "answer#1 c=1,2, unasked c=5,8, ambiguous#2, answer#3 c=3,4", "c0='3' c1='4'");
    row("acknowledged twice: the read-back is ambiguous",
        {"> s0+", "< output;0\\0output;0\\0", "> o", "< output;1\\0", "+3000"},
        "answer#1 o=00, read-again#1 o, unasked o=00, ambiguous#2, unconfirmed#1 unread", "o0=1 o1=0");
    row("an ambiguous switch answer confirms nothing", {"> o", "< output;0\\0output;0\\0", "> s0+", "< output;1\\0"},
        "answer#1 o=00, unasked o=00, ambiguous#2", "o0=1 o1=0");
}

void tst_Exchange::dialogue()
{
    QFETCH(QStringList, steps);
    const Run r = run(steps);
    QTEST(r.events.join(", "), "events");
    QTEST(r.shown, "shown");
}

// What an unreadable reply, or a wait that other replies filled, tells:
// the device's bytes escaped, the password not even when the device echoes it.
void tst_Exchange::reports_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("report");
    QTest::newRow("a counter in hex") << QStringList{"> c", "< counter;0x1F;007\\0"}
                                      << "unreadable reply 'counter;0x1F;007\\x00': counter0 is not a decimal number: "
                                         "'0x1F'";
    QTest::newRow("the second counter") << QStringList{
        "> c", "< counter;1;-5\\0"} << "unreadable reply 'counter;1;-5\\x00': counter1 is not a decimal number: '-5'";
    QTest::newRow("outputs") << QStringList{"> o", "< output;4\\r"}
                             << "unreadable reply 'output;4\\x0d': the outputs are not one of 0, 1, 2, 3: '4'";
    QTest::newRow("the password echoed") << QStringList{"> i", "< input;s3cret\\0"}
                                         << "unreadable reply 'input;***\\x00': the inputs are not one of 0, 1, 2, 3: "
                                            "'***'";
    QTest::newRow("too long, with the password")
        << QStringList{"> o", "< " + QString(60, 'a') + "s3cret"}
        << "the device sent more than 64 bytes without the end of a reply: '" + QString(60, 'a') + "***'";
}

void tst_Exchange::reports()
{
    QFETCH(QStringList, steps);
    const Run r = run(steps, "s3cret");
    QCOMPARE(r.reports.size(), 1);
    QTEST(r.reports.first(), "report");
}

// A program sleeps until deadline() and calls expire() then: it is the
// earliest of a request's deadline, a read-back's and a piece's quiet.
void tst_Exchange::deadlineSaysWhenToExpire()
{
    using std::chrono::milliseconds;
    const Exchange::Clock::time_point t0{};
    Exchange exchange("pw", milliseconds(2000));
    QVERIFY(!exchange.deadline());
    QCOMPARE(exchange.send({Request::SwitchOutput, 1, true}, t0).id, 1u);
    QCOMPARE(*exchange.deadline(), t0 + milliseconds(2000));
    QCOMPARE(exchange.open(), 1u);
    QVERIFY(exchange.feed("o;2#", t0 + milliseconds(10)).empty());
    QCOMPARE(*exchange.deadline(), t0 + milliseconds(1310)); // the piece's first quiet
    QVERIFY(exchange.expire(t0 + milliseconds(1309)).empty());
    const std::vector<Event> answer = exchange.expire(t0 + milliseconds(1310));
    QCOMPARE(answer.size(), 2u);
    QCOMPARE(answer[0].type, Event::Type::Answer);
    QCOMPARE(answer[1].type, Event::Type::ReadAgain);
    QCOMPARE(answer[1].readBack, (Ask{Request::ReadOutputs}));
    QCOMPARE(exchange.open(), 0u);
    // The read-back now has until 2 s after the answer.
    QCOMPARE(*exchange.deadline(), t0 + milliseconds(3310));
    // While the read-back is open, its own deadline is what counts: the
    // switch is settled by its answer.
    QCOMPARE(exchange.send({Request::ReadOutputs}, t0 + milliseconds(1400)).id, 2u);
    QCOMPARE(*exchange.deadline(), t0 + milliseconds(3400));
    // "#" has ended a reply: the next piece that ends on it has a short quiet.
    QVERIFY(exchange.feed("o;2#", t0 + milliseconds(1410)).empty());
    QCOMPARE(*exchange.deadline(), t0 + milliseconds(1510));
    const std::vector<Event> read = exchange.expire(t0 + milliseconds(1510));
    QCOMPARE(read.size(), 1u);
    QCOMPARE(read[0].confirms, std::vector<std::uint64_t>{1});
    QVERIFY(!exchange.deadline());
}

void tst_Exchange::requestLinesCarryThePassword()
{
    Exchange exchange("pw");
    const Exchange::Clock::time_point t0{};
    QCOMPARE(
        exchange.send({Request::SwitchOutput, 1, false}, t0).text, std::string("GET /outputaccess1?PW=pw&State=OFF&"));
    exchange.setPassword("new");
    QCOMPARE(exchange.send({Request::ClearBothCounters}, t0).text, std::string("GET /counterclear?PW=new&"));
}

// The same rules over a real connection: a device on loopback that sends
// a reply of its own on accept and answers in pieces, read with poll() as
// zarvo-ctl reads, and fed what waits before each request.
void tst_Exchange::overLoopback()
{
    RawListener listener;
    const sockaddr_in address = loopbackAddress(listener.port());
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(listener.accept());
    const int device = listener.peer();
    const auto write = [](int fd, std::string_view bytes) {
        QCOMPARE(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    };

    Exchange exchange("pw");
    std::vector<Event> events;
    const auto readFor = [&](int ms) {
        const auto until = Exchange::Clock::now() + std::chrono::milliseconds(ms);
        for (int reads = 0; reads < 100; ++reads) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Exchange::Clock::now());
            pollfd p{client, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return;
            char buffer[256];
            const ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) return;
            for (Event& e : exchange.feed(std::string_view(buffer, std::size_t(got)), Exchange::Clock::now()))
                events.push_back(std::move(e));
        }
    };

    write(device, std::string("output;3\0counter0;9", 19)); // on accept, cut
    readFor(50);
    write(client, exchange.send({Request::ReadCounter, 0}, Exchange::Clock::now()).text);
    char line[64];
    QVERIFY(::recv(device, line, sizeof line, 0) > 0);
    write(device, std::string("9\0", 2));
    write(device, "counter0;");
    readFor(20);
    write(device, std::string("41\0", 3));
    readFor(50);
    ::close(client);

    QStringList seen;
    for (const Event& e : events) seen << QString::fromStdString(eventText(e));
    QCOMPARE(seen.join(", "), QString("unasked o=11, unasked c0=99, answer#1 c0=41"));
}

QTEST_APPLESS_MAIN(tst_Exchange)
#include "tst_Exchange.moc"
