#pragma once
// Cuts what one connection delivers, read after read, into the device's
// replies. Exchange reads through it, and the window, zarvo-ctl and the
// bridge through Exchange, so that a reply ends in the same place for each
// of them.

#include "zarvo/Protocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// NUL, LF and CR each end a reply, and CR LF counts as one end: devices
// differ in which they send, and a fast one runs several replies together
// in one read.
//
// A read may also end inside a reply ("counter0;12" of "counter0;1234");
// judged alone, that piece would show a wrong value as if it were right. A
// cut falls on a byte that belongs to a reply (a letter, a digit, ";", a
// sign or prefix of a number, and the ",", "." and blanks that a counter
// text may hold), so a piece that ends on one waits for its rest, however
// long that takes. A piece that ends on any other byte may be a reply with
// some other terminator: it is taken once nothing more has come for a while,
// and cut at every such byte, as replies that ran together are cut at ours.
// The first time, that while outlasts a lost segment on a slow link (a
// retransmission after a 600 ms round trip), because a counter text may hold
// any byte and the network may have cut it there; once that byte has ended a
// reply of this connection, it is the device's terminator, and a piece that
// ends on it is taken after a short quiet. The end of the stream ends such a
// piece too. Bytes that run on past the length of any reply are not one:
// they are reported once and dropped up to the next end.
class ReplyReader {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t longestReply = 64;
    // The quiet after a piece that ends on the device's known terminator,
    // and after one that ends on a byte no reply of this connection has
    // ended on yet.
    static constexpr std::chrono::milliseconds quietBeforeTaking{100};
    static constexpr std::chrono::milliseconds quietBeforeFirstTaking{1300};

    // The replies these bytes complete, in order. Lone terminators (the LF
    // of a CR LF that came in a read of its own, padding NULs) are no reply.
    std::vector<Reply> feed(std::string_view bytes, Clock::time_point now);

    // When the piece that waits is to be taken as it stands; nullopt when
    // none waits or the one that waits may still be cut.
    std::optional<Clock::time_point> deadline() const;
    // The piece, as a reply, once its deadline has passed.
    std::vector<Reply> expire(Clock::time_point now);
    // The device has closed its end: nothing more will come, so a piece that
    // has a deadline is taken now, and one that may still be cut is dropped.
    std::vector<Reply> end();

    // A piece of a reply has come and waits for its rest.
    bool waiting() const { return !m_piece.empty(); }
    std::string_view piece() const { return m_piece; }

    // Forgets the piece, what is being dropped and the device's terminator:
    // the connection has gone.
    void clear();

    // A byte that a reply may hold before its end.
    static bool belongsToReply(char c);

private:
    // Calls each(text, tooLong) for every reply the bytes complete, as the
    // text up to and with its end, or as an over-long piece.
    template <class Each> void frame(std::string_view bytes, Clock::time_point now, Each each);
    void take(std::string_view reply, std::vector<Reply>& out);
    static Reply tooLong(std::string_view bytes);
    std::vector<Reply> takePiece();

    std::string m_piece;
    Clock::time_point m_lastRead{};
    bool m_dropping = false;          // an over-long piece is being dropped up to its end
    bool m_afterCr = false;           // the last read ended on CR: an LF first is its pair
    std::optional<char> m_terminator; // the foreign byte that has ended a reply of this connection
};
