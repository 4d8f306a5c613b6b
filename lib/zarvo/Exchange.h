#pragma once
// One connection's dialogue with a device, for every program that talks to
// one (the window, zarvo-ctl, the bridge): which reply answers which request,
// what a reply means, when a request has waited too long, and when a switch
// or a clear is confirmed. No I/O and no clock of its own: the program writes
// what send() returns, feeds what it reads, passes the time, and calls
// expire() when deadline() has come. So every program pairs replies with
// requests, waits, confirms and doubts by the same rules, tested once with
// the time in the test's hand; what a value means is read two ways, the
// window's specified reading and the strict one (Protocol.h).

#include "zarvo/Protocol.h"
#include "zarvo/ReplyReader.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long a request waits for its answer, in every program (zarvo-ctl's
// --timeout overrides it for one run). 3 s is the window's established
// "no answer": well above what a slow device on a slow, lossy link takes (a
// 600 ms round trip and a lost segment or two), and short enough that a
// script or an operator learns of a device that does not answer (a wrong
// password looks the same) without waiting long.
inline constexpr std::chrono::milliseconds replyTimeout{3000};

// What a device sends on accept answers no request. It comes one round trip
// after the connect is done, and the round trip is about what the connect
// took; but the kernel completes the connect, and the device's program
// writes its greeting only once it has woken and accepted, which on a busy
// machine took up to 20 ms (on loopback, load 15: 3 % over 1 ms, 0.5 % over
// 5 ms). So a program listens twice the connect's time and 20 ms, at most
// 100 ms, after the connect, feeding what comes, before its first request;
// a greeting later than that is taken as the answer.
std::chrono::microseconds greetingQuiet(std::chrono::steady_clock::duration connectTook);

// A request: what to ask, of which channel, and for a switch, which state.
struct Ask {
    Request request = Request::ReadOutputs;
    int channel = 0; // 0 or 1 where it applies
    bool on = false; // a switch: to on
    bool operator==(const Ask&) const = default;
};

// A request as it went out.
struct Sent {
    std::uint64_t id = 0; // 1, 2, ... in the order sent on this exchange
    Ask ask;
    ReplyKind answer = ReplyKind::Other; // the kind of reply that answers it
    std::chrono::steady_clock::time_point at{}, deadline{};
};

// A reply by the strict reading of zarvo-ctl and the bridge (the window's
// specified reading is the Reply's ReplyChanges). A counter is unsigned decimal digits
// only (no sign, no "0x" or "$", no blank) that fit 64 bits; the outputs and
// the inputs are the decimal 0 to 3, bit 0 for channel 0 and bit 1 for
// channel 1 (the device has two of each; a higher bit is no state of
// this device). A field the reply does not carry stays empty.
struct Values {
    std::optional<bool> output0, output1, input0, input1;
    std::optional<std::uint64_t> counter0, counter1;
    bool operator==(const Values&) const = default;
};

struct Event {
    enum class Type {
        Answer,      // a reply of the kind asked, that came after its request
        Unasked,     // a reply no open request asked for: another kind, or one that began before its request
        Unreadable,  // a reply our reading rejects, or bytes too long to be a reply
        Ambiguous,   // a reply of the kind asked that cannot be told from the device's unasked ones
        Unanswered,  // a request whose deadline passed without its answer
        ReadAgain,   // a switch or clear waits for a read-back: send `readBack` now
        Unconfirmed, // a switch or clear that no read-back confirmed by its deadline
    };
    // Why a switch or clear is unconfirmed.
    enum class Doubt {
        None,
        ShowsOther, // the last read-back shows the output in the other state, or the counter not at 0
        NoReadBack, // no read-back was answered readably and unambiguously
    };
    Type type = Type::Unasked;
    // Answer, Ambiguous, Unanswered, ReadAgain, Unconfirmed: the request
    // (for ReadAgain and Unconfirmed, the switch or clear). Unreadable: the
    // request it answers when it is of a kind asked (the request is then
    // answered, badly); empty when it answers none.
    std::optional<Sent> request;
    // ReadAgain: the read to send.
    Ask readBack;
    // Unconfirmed: why; with ShowsOther, `values` holds that read-back's.
    Doubt doubt = Doubt::None;
    // Answer, Unasked, Unreadable: the reply as received, with the changes
    // and failure of the window's specified reading (counter texts as they
    // came, values by toInteger), for the window to show.
    Reply reply;
    // Answer (and Unasked when it reads): by the strict reading.
    // Unconfirmed: the last read-back's.
    Values values;
    // Answer to a read: the switches and clears (by id) that it confirms.
    std::vector<std::uint64_t> confirms;
    // Unreadable: what is wrong, the device's bytes escaped with the
    // password masked. Ambiguous: what the device does, e.g. "sends counter
    // replies nobody asked for", for the program to name the device before.
    // Unanswered: the one text of it (Exchange::unansweredText).
    std::string report;
};

// Pairing. A reply answers the oldest open request of its kind (answerKind)
// that was sent before the reply's first byte arrived: replies carry no tag,
// and a device works through its lines one at a time. So what came before a
// request (a reply of its own on accept, a flood, an answer to an earlier
// request) never answers it, and neither does the rest of a reply that was
// cut before the request went out. Before each send() the program feeds what
// its socket holds, so that what came before is known as such.
//
// Prompts. Bytes that came before a request and were not ended when it
// went out are set apart by send() when no reply can begin with them (a
// prompt such as "OK>", "Welcome" or "ZARVO 1.2": a reply begins with "o",
// "i" or "c", and a counter reply has 0, 1 or ";" as its eighth byte), so
// that they are never read with the answer. Bytes that can begin a reply
// ("inp", "c") stay joined to what follows: a reply cut across the request
// is read whole, as its own kind, and answers nothing. What is left is a
// prompt that is also the beginning of a reply ("ok>", "input>"): it swallows
// the answer that follows it.
//
// Unasked and ambiguous. A reply of a kind is unasked when it comes with no
// request of its kind open, or began before the open one (a second reply to
// one request is such a reply); one that neither reading can read (line
// noise that begins with "i") is not counted, since it cannot pass for an
// answer's values. What the device sends on accept, before the
// connection's first request, is its greeting: it answers nothing, and its
// first reply of each kind is not counted so (a second is a flood). An answer is ambiguous when an unasked reply of its
// kind came within one reply timeout before it: a device that also sends that kind unasked may have sent the reply
// taken as the answer unasked too, and nothing tells them apart. It is reported Ambiguous (the request is answered,
// with nothing to show, publish or confirm), until one reply timeout passes without an unasked reply of that kind.
//
// In flight. Requests of different kinds may be out together and are
// answered as their replies come, in any order. zarvo-ctl and the bridge keep
// at most one request of a kind out: a device that leaves one unanswered
// then cannot shift a later answer onto it, and they end the connection when
// one expires. The window sends whenever its operator or its timer asks (its
// lines never wait for an answer), and several of one kind are answered in
// order. A request is open until its answer comes or expire() takes it; a
// reply that comes after that answers the next open request of its kind, if
// any, which is why ctl and the bridge reconnect.
//
// Confirming. A switch is answered by an outputs reply and a clear by the
// counter reply it cleared; that answer says the device took the line, not
// what it now holds (a device may answer with its state of before, or
// before a relay has settled). What it holds is told by a read sent after
// that answer came, and the Exchange asks for it: with the answer comes a
// ReadAgain event, and the program sends its readBack at once. A read of the
// outputs that shows the output in the state asked confirms the switch, a
// read of the counter (or both) that shows it at 0 confirms the clear. A
// read that shows otherwise confirms nothing, and a later one still may (a
// slow relay; an edge counted between clear and read): after it, ReadAgain
// comes once more, after a pause that doubles from readAgainFirst up to
// readAgainLongest. A read of that kind the program sent itself after the
// answer (the window's polling) counts as well, and while one is open none
// is asked for. With no confirming read within the reply timeout after its
// answer, expire() reports the switch or clear Unconfirmed, and why (the
// last read-back showed otherwise, or none was answered); a read-back still
// open then is waited for. A newer switch of the same output, or clear of
// the same counter, takes the older one's place.
class Exchange {
public:
    using Clock = std::chrono::steady_clock;

    // The pauses between a read-back that did not confirm and the next.
    static constexpr std::chrono::milliseconds readAgainFirst{20};
    static constexpr std::chrono::milliseconds readAgainLongest{640};

    explicit Exchange(std::string password = {}, Clock::duration timeout = replyTimeout);

    // The password of the lines sent from now on (the window's field may
    // change between two requests); reports mask it.
    void setPassword(std::string password) { m_password = std::move(password); }

    // A request as it goes out: its id (1, 2, ... on this exchange, as in
    // its events) and the line to write (no terminator).
    struct Line {
        std::uint64_t id = 0;
        std::string text;
    };
    // The request, open from `now` until its answer or its deadline.
    Line send(const Ask& ask, Clock::time_point now);

    // What these bytes, read at `now`, complete, in order.
    std::vector<Event> feed(std::string_view bytes, Clock::time_point now);

    // When expire() has something to do: a request's deadline, a read-back
    // to ask for, a switch or clear to be confirmed, or a piece with a
    // foreign terminator to be taken after its quiet (ReplyReader). Nullopt
    // when nothing waits for a time.
    std::optional<Clock::time_point> deadline() const;
    // The pieces whose quiet has passed (taken as replies, as feed() does),
    // then the requests whose deadline has passed, the read-backs now due,
    // and the switches and clears whose deadline has passed.
    std::vector<Event> expire(Clock::time_point now);

    // The device has closed its end: a piece that ends on a foreign
    // terminator is taken as expire() would have taken it after its quiet
    // (ReplyReader::end()); requests stay as they are until reset().
    std::vector<Event> end(Clock::time_point now);

    // Requests still open.
    std::size_t open() const;

    // What every program says of a request of this kind that went
    // unanswered: "no answer about the inputs within 3 s (a device does not
    // answer a wrong password)", or, while a piece of a reply waits for its
    // end, "the reply 'inp' did not end within 3 s (a reply ends with NUL,
    // LF or CR)", the device's bytes escaped, the password masked.
    std::string unansweredText(ReplyKind kind) const;

    // A piece of a reply has come and waits for its rest (ReplyReader).
    bool waiting() const { return m_reader.waiting(); }
    std::string_view piece() const { return m_reader.piece(); }

    // Forgets everything: the connection has gone, and nothing of it
    // answers anything any more. What comes next is a new greeting.
    void reset();

private:
    enum Target { Output0, Output1, Counter0, Counter1, targets };
    // A switch or clear waiting to be confirmed, for one output or counter.
    struct Pending {
        Sent sent;
        bool on = false;                 // a switch: the state asked; a clear wants 0
        std::uint64_t answeredAfter = 0; // requests sent when it was answered; 0 while unanswered
        Clock::time_point deadline{};
        std::optional<Clock::time_point> readAt{}; // when to ask for the next read-back
        Clock::duration pause{};                   // before the read-back after the next
        std::optional<Values> shown{};             // the last read-back that read, not confirming
    };
    static constexpr std::size_t kinds = 5; // the kinds of reply but Other

    void setApartPrompt();
    void take(Reply reply, std::uint64_t began, Clock::time_point now, std::vector<Event>& out);
    void answered(const Sent& action, Clock::time_point now, std::vector<Event>& out);
    void readBack(const Sent& read, const Values& values, Clock::time_point now, std::vector<Event>& out,
        std::vector<std::uint64_t>& confirms);
    void notConfirming(const Sent& read, Clock::time_point now, std::vector<Event>& out);
    bool readBackOpen(const Pending& p, int t) const;
    void unconfirmed(int t, std::vector<Event>& out);
    void forget(std::uint64_t action);
    static Ask readBackFor(const Sent& action);

    std::string m_password;
    Clock::duration m_timeout;
    ReplyReader m_reader;
    std::uint64_t m_sent = 0;       // requests sent
    std::uint64_t m_greeted = 0;    // requests sent when this connection began
    std::uint8_t m_greeting = 0;    // by kind, a bit each: the greeting had a reply of that kind
    std::uint64_t m_pieceBegan = 0; // requests sent when the waiting piece's first byte came
    // In the order sent, so the oldest of a kind is the first found; a
    // vector, not a deque per kind: the bridge keeps one exchange for each
    // of thousands of devices, and a deque allocates half a KiB when made.
    std::vector<Sent> m_open;
    std::array<std::optional<Pending>, targets> m_pending;
    // By kind: when an unasked reply of that kind last came.
    std::array<std::optional<Clock::time_point>, kinds> m_unaskedAt;
};
