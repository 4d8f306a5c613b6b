#include "RequestFramer.h"

#include "SimLog.h"

#include <algorithm>

namespace {

constexpr std::string_view lineStart = "GET /";
constexpr std::string_view passwordMark = "?PW=";

bool startsWith(std::string_view text, std::string_view head)
{
    return text.substr(0, head.size()) == head;
}

bool endsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

RequestFramer::RequestFramer(std::string password)
    : m_password(std::move(password))
{
    for (const RequestForm& form : requestForms)
        m_lines.push_back(std::string(form.prefix) + m_password + std::string(form.suffix));
}

Frame RequestFramer::next(std::string_view buffer, bool final) const
{
    if (buffer.empty()) return {};

    // No accepted line is a prefix of another (the paths differ before "?PW=",
    // the suffixes of one path differ), so the first match is the only one.
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (startsWith(buffer, m_lines[i])) return {Frame::Verdict::Accepted, m_lines[i].size(), &requestForms[i]};
    }
    if (!final) {
        for (const std::string& line : m_lines) {
            if (startsWith(line, buffer)) return {}; // the rest of a right line may still be on its way
        }
    }

    // Not a right line. It runs up to the next "GET /", where the client's next
    // line starts; without one, more bytes may still belong to it.
    const std::size_t nextStart = buffer.find(lineStart, 1);
    if (nextStart == std::string_view::npos && !final) return {};
    const std::size_t length = nextStart == std::string_view::npos ? buffer.size() : nextStart;
    const std::string_view line = buffer.substr(0, length);

    for (const RequestForm& form : requestForms) {
        if (startsWith(line, form.prefix) && line.size() >= form.prefix.size() + form.suffix.size()
            && endsWith(line, form.suffix))
            return {Frame::Verdict::WrongPassword, length, &form};
    }
    return {Frame::Verdict::Unknown, length, nullptr};
}

std::string RequestFramer::printable(const Frame& frame, std::string_view line) const
{
    if (frame.form) return std::string(frame.form->prefix) + "***" + std::string(frame.form->suffix);
    // An unknown line may still carry the password, right or nearly right:
    // whatever follows "?PW=" is never shown. Of a long line, the start and
    // its length tell enough.
    const std::string_view quoted = line.substr(0, SimLog::longestQuote);
    const std::size_t mark = quoted.find(passwordMark);
    std::string out = mark != std::string_view::npos
        ? SimLog::printable(quoted.substr(0, mark + passwordMark.size()), m_password) + "***"
        : SimLog::printable(quoted, m_password);
    if (line.size() > quoted.size()) out += "\u2026 (" + std::to_string(line.size()) + " bytes)";
    return out;
}

std::size_t RequestFramer::longestLine() const
{
    std::size_t longest = 0;
    for (const std::string& line : m_lines) longest = std::max(longest, line.size());
    return longest;
}
