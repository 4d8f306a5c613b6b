#pragma once
// The rule for masking the device's password in bytes that came from
// outside, for what zarvo-ctl traces. Each program writes its own log lines:
// the bridge (BridgeLog, rate-limited per device and kind) and the simulated
// device (SimLog, RejectionLog), which keeps its code apart on purpose.

#include <cstddef>
#include <string>
#include <string_view>

// Bytes from outside (a device's reply, a line a client sent) quoted for a
// log line: the password masked as "***", then made printable and cut as
// escaped() does (\xHH, at most `longest` bytes and the length). Masked is
// the whole password, and any 4 or more consecutive bytes of it (a line cut
// in two carries such pieces); a password shorter than 4 bytes only whole.
// One mask per stream of bytes (a connection): a piece of the password at
// the end of one quote and the rest at the start of the next are one run,
// so the password split over two replies is masked too, as far as the
// second quote reaches. At most 3 bytes of it are ever shown in a row.
class PasswordMask {
public:
    static constexpr std::size_t shortestPiece = 4;

    explicit PasswordMask(std::string password = {})
        : m_password(std::move(password))
    {
    }
    std::string quote(std::string_view bytes, std::size_t longest = 80);

private:
    std::string m_password;
    std::string m_tail; // the last bytes quoted, as many as may begin a run
};
