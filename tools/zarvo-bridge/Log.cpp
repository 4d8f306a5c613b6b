#include "Log.h"

#include <unistd.h>

namespace bridgelog {

void line(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    out.append("zarvo-bridge: ").append(text).append("\n");
    // One write per line, so that lines never interleave; a failed write
    // (stderr gone) is nothing the bridge could report anywhere.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string printable(std::string_view bytes, std::string_view secret, std::size_t limit)
{
    static constexpr char hex[] = "0123456789abcdef";
    const bool cut = bytes.size() > limit;
    std::string masked;
    masked.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        if (!secret.empty() && bytes.substr(at, secret.size()) == secret) {
            masked += "***";
            at += secret.size();
        } else {
            masked += bytes[at++];
        }
    }
    std::string out;
    for (std::size_t i = 0; i < masked.size() && i < limit; ++i) {
        const auto byte = static_cast<unsigned char>(masked[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += masked[i];
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    if (cut) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

} // namespace bridgelog
