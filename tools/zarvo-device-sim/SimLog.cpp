#include "SimLog.h"

#include "zarvo/Escape.h"

#include <algorithm>
#include <cstdio>

namespace SimLog {

void line(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void flush()
{
    std::fflush(stdout);
}

namespace {

// Length of the longest run starting at text[at] that occurs somewhere in the
// password. Texts here are short (log lines), so the plain search is enough.
std::size_t longestPasswordPieceAt(std::string_view text, std::size_t at, std::string_view password)
{
    std::size_t best = 0;
    for (std::size_t from = 0; from < password.size(); ++from) {
        std::size_t n = 0;
        while (at + n < text.size() && from + n < password.size() && text[at + n] == password[from + n]) ++n;
        best = std::max(best, n);
    }
    return best;
}

std::string withoutPasswordPieces(std::string_view text, std::string_view password)
{
    if (password.empty()) return std::string(text);
    const std::size_t minimum = std::min<std::size_t>(3, password.size());
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t piece = longestPasswordPieceAt(text, at, password);
        if (piece >= minimum) {
            out += "***";
            at += piece;
        } else {
            out += text[at++];
        }
    }
    return out;
}

} // namespace

std::string printable(std::string_view bytes, std::string_view password, std::size_t longest)
{
    // Cut first: the masking search is quadratic and only the quoted part matters.
    const std::string masked = withoutPasswordPieces(bytes.substr(0, longest), password);
    std::string out = escaped(masked, {}, masked.size());
    if (bytes.size() > longest) out += "\u2026 (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

} // namespace SimLog
