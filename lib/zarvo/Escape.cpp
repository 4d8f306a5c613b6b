#include "zarvo/Escape.h"

#include "zarvo/Log.h"

#include <algorithm>
#include <cstdio>

std::string escaped(std::string_view bytes, std::string_view secret, std::size_t longest)
{
    // One rule for the password wherever device bytes are quoted.
    if (!secret.empty()) return PasswordMask(std::string(secret)).quote(bytes, longest);
    std::string out;
    const std::size_t kept = std::min(bytes.size(), longest);
    out.reserve(kept + 16);
    for (std::size_t i = 0; i < kept;) {
        const auto c = static_cast<unsigned char>(bytes[i++]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > longest) out += "\u2026 (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}
