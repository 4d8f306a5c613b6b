#include "SimLog.h"

#include <algorithm>
#include <cstdio>

namespace simlog {

void line(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {

std::string escaped(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 16);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}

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

std::string printable(std::string_view bytes, std::string_view password, std::size_t limit)
{
    // Cut first: the masking search is quadratic and only the shown part matters.
    std::string out = escaped(withoutPasswordPieces(bytes.substr(0, limit), password));
    if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

} // namespace simlog
