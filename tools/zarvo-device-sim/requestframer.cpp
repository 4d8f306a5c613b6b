#include "requestframer.h"

#include "simlog.h"

namespace {

constexpr std::string_view lineStart = "GET /";
constexpr std::string_view passwordMark = "?PW=";

// The request lines the device answers, split around the password, taken from
// the same builder the client uses so that both sides agree byte for byte.
std::vector<RequestForm> knownForms()
{
    struct Kind { Request kind; int channel; bool on; };
    const Kind kinds[] = {
        {Request::SwitchOutput, 0, true},  {Request::SwitchOutput, 0, false},
        {Request::SwitchOutput, 1, true},  {Request::SwitchOutput, 1, false},
        {Request::ReadOutputs, 0, false},  {Request::ReadInputs, 0, false},
        {Request::ReadCounter, 0, false},  {Request::ReadCounter, 1, false},
        {Request::ReadBothCounters, 0, false},
        {Request::ClearCounter, 0, false}, {Request::ClearCounter, 1, false},
        {Request::ClearBothCounters, 0, false},
    };
    std::vector<RequestForm> forms;
    for (const Kind &k : kinds) {
        const std::string bare = requestLine(k.kind, {}, k.channel, k.on);
        const std::size_t cut = bare.find(passwordMark) + passwordMark.size();
        forms.push_back({k.kind, k.channel, k.on, bare.substr(0, cut), bare.substr(cut)});
    }
    return forms;
}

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
    : m_password(std::move(password)), m_forms(knownForms())
{
    for (const RequestForm &form : m_forms)
        m_lines.push_back(form.prefix + m_password + form.suffix);
}

Frame RequestFramer::next(std::string_view buffer, bool final) const
{
    if (buffer.empty())
        return {};

    // No accepted line is a prefix of another (the paths differ before "?PW=",
    // the suffixes of one path differ), so the first match is the only one.
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (startsWith(buffer, m_lines[i]))
            return {Frame::Verdict::Accepted, m_lines[i].size(), &m_forms[i]};
    }
    if (!final) {
        for (const std::string &line : m_lines) {
            if (startsWith(line, buffer))
                return {}; // the rest of a right line may still be on its way
        }
    }

    // Not a right line. It runs up to the next "GET /", where the client's next
    // line starts; without one, more bytes may still belong to it.
    const std::size_t nextStart = buffer.find(lineStart, 1);
    if (nextStart == std::string_view::npos && !final)
        return {};
    const std::size_t length = nextStart == std::string_view::npos ? buffer.size() : nextStart;
    const std::string_view line = buffer.substr(0, length);

    for (const RequestForm &form : m_forms) {
        if (startsWith(line, form.prefix) && line.size() >= form.prefix.size() + form.suffix.size()
            && endsWith(line, form.suffix))
            return {Frame::Verdict::WrongPassword, length, &form};
    }
    return {Frame::Verdict::Unknown, length, nullptr};
}

std::string RequestFramer::printable(const Frame &frame, std::string_view line) const
{
    if (frame.form)
        return frame.form->prefix + "***" + frame.form->suffix;
    // An unknown line may still carry the password, right or nearly right:
    // whatever follows "?PW=" is never shown.
    const std::size_t mark = line.find(passwordMark);
    if (mark != std::string_view::npos)
        return simlog::printable(line.substr(0, mark + passwordMark.size()), m_password) + "***";
    return simlog::printable(line, m_password);
}
