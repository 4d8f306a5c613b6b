#include "zarvo/ReplyReader.h"

#include "zarvo/Escape.h"

namespace {

constexpr std::string_view terminators("\0\n\r", 3);

bool isLetterOrDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

bool ReplyReader::belongsToReply(char c)
{
    // "$", "x" and "0x" begin a hexadecimal value, "+" and "-" a decimal one;
    // a counter text is shown as it came, so "1,234", "1.5" or "12 345".
    return isLetterOrDigit(c) || c == ';' || c == '+' || c == '-' || c == '$' || c == ',' || c == '.' || c == ' ';
}

Reply ReplyReader::tooLong(std::string_view bytes)
{
    Reply reply;
    reply.failure = "the device sent more than " + std::to_string(longestReply) + " bytes without the end of a reply: '"
        + escaped(bytes) + "'";
    reply.bytes.assign(bytes);
    return reply;
}

void ReplyReader::take(std::string_view reply, std::vector<Reply>& out)
{
    if (reply.size() <= 1) return;
    out.push_back(reply.size() - 1 > longestReply ? tooLong(reply) : parseReply(reply));
}

template <class Each> void ReplyReader::frame(std::string_view bytes, Clock::time_point now, Each each)
{
    if (bytes.empty()) return;
    if (m_afterCr && bytes.front() == '\n') bytes.remove_prefix(1);
    m_afterCr = !bytes.empty() && bytes.back() == '\r';
    if (m_dropping) {
        std::size_t end = bytes.find_first_of(terminators);
        if (end == std::string_view::npos) return;
        m_dropping = false;
        if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
        bytes.remove_prefix(end + 1);
    }
    std::size_t start = 0;
    for (std::size_t end = bytes.find_first_of(terminators); end != std::string_view::npos;
         end = bytes.find_first_of(terminators, start)) {
        if (m_piece.empty()) {
            each(bytes.substr(start, end + 1 - start), false);
        } else {
            m_piece.append(bytes.substr(start, end + 1 - start));
            each(std::string_view(m_piece), false);
            m_piece.clear();
        }
        if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
        start = end + 1;
    }
    m_piece.append(bytes.substr(start));
    if (m_piece.size() > longestReply) {
        each(std::string_view(m_piece), true);
        m_piece.clear();
        m_dropping = true;
    }
    if (!m_piece.empty()) m_lastRead = now;
}

std::vector<Reply> ReplyReader::feed(std::string_view bytes, Clock::time_point now)
{
    std::vector<Reply> out;
    frame(bytes, now, [&](std::string_view text, bool cut) {
        if (cut)
            out.push_back(tooLong(text));
        else
            take(text, out);
    });
    return out;
}

std::optional<ReplyReader::Clock::time_point> ReplyReader::deadline() const
{
    if (m_piece.empty() || belongsToReply(m_piece.back())) return std::nullopt;
    return m_lastRead + (m_piece.back() == m_terminator ? quietBeforeTaking : quietBeforeFirstTaking);
}

std::vector<Reply> ReplyReader::expire(Clock::time_point now)
{
    const auto due = deadline();
    if (!due || now < *due) return {};
    return takePiece();
}

std::vector<Reply> ReplyReader::end()
{
    std::vector<Reply> out;
    if (deadline()) out = takePiece();
    m_piece.clear();
    return out;
}

std::vector<Reply> ReplyReader::takePiece()
{
    std::vector<Reply> out;
    // Its last byte is the device's terminator, so every one of them ends a
    // reply: a device that runs replies together does so with its own
    // terminator as with ours.
    const char end = m_piece.back();
    m_terminator = end;
    std::size_t start = 0;
    for (std::size_t at = m_piece.find(end); at != std::string::npos; at = m_piece.find(end, start)) {
        take(std::string_view(m_piece).substr(start, at + 1 - start), out);
        start = at + 1;
    }
    m_piece.clear();
    return out;
}

void ReplyReader::clear()
{
    m_piece.clear();
    m_dropping = false;
    m_afterCr = false;
    m_terminator.reset();
}
