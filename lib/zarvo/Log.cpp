#include "zarvo/Log.h"

#include "zarvo/Escape.h"

#include <algorithm>

namespace {

// The longest run at text[at] that occurs somewhere in the password. Log
// quotes are short, so the plain search does.
std::size_t runAt(std::string_view text, std::size_t at, std::string_view password)
{
    std::size_t best = 0;
    for (std::size_t from = 0; from < password.size(); ++from) {
        std::size_t n = 0;
        while (at + n < text.size() && from + n < password.size() && text[at + n] == password[from + n]) ++n;
        best = std::max(best, n);
    }
    return best;
}

} // namespace

std::string PasswordMask::quote(std::string_view bytes, std::size_t longest)
{
    const std::string_view shown = bytes.substr(0, longest);
    std::string masked;
    if (m_password.empty()) {
        masked.assign(shown);
    } else {
        const std::size_t shortest = std::min(shortestPiece, m_password.size());
        // The tail of the last quote is looked at again, so that a run that
        // began there is found whole; only what lies in this quote is written.
        const std::string text = m_tail + std::string(shown);
        const std::size_t from = m_tail.size();
        masked.reserve(shown.size());
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t run = runAt(text, at, m_password);
            if (run >= shortest) {
                if (at + run > from) masked += "***";
                at += run;
            } else {
                if (at >= from) masked += text[at];
                ++at;
            }
        }
        // What follows continues the bytes, not the part of them shown.
        const std::string_view end = bytes.size() > longest ? bytes : std::string_view(text);
        const std::size_t keep = std::min(end.size(), m_password.size() - 1);
        m_tail.assign(end.substr(end.size() - keep));
    }
    std::string out = escaped(masked, {}, masked.size());
    if (bytes.size() > longest) out += "\u2026 (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}
