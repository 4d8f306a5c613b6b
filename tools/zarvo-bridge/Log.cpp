#include "Log.h"

#include "zarvo/Escape.h"

#include <unistd.h>

namespace BridgeLog {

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
    return escaped(bytes, secret, limit);
}

} // namespace BridgeLog
