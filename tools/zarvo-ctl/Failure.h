#pragma once
// How zarvo-ctl ends when it cannot do what was asked: an exit code a script
// can act on, and the one line that says why.

#include <stdexcept>
#include <string>

namespace Ctl {

enum Exit : int {
    Success = 0,
    NotAsAsked
    = 1, // the device answered, but wrongly: another kind of reply, a value that cannot be read, a state not confirmed
    Usage = 2,        // the command line or the environment is wrong; nothing was sent
    NoConnection = 3, // refused, unreachable, name unknown, or the connection was lost
    NoAnswer = 4,     // connected, but no answer (or no whole one) within --timeout
    WriteFailed = 5,  // standard output cannot be written: a closed pipe, a full disk
};

class Failure : public std::runtime_error {
public:
    Failure(Exit code, const std::string& message)
        : std::runtime_error(message)
        , m_code(code)
    {
    }
    Exit code() const { return m_code; }

private:
    Exit m_code;
};

// SIGINT or SIGTERM arrived while waiting: the program ends with 0, as a
// watch asked to stop does.
struct Stopped { };

} // namespace Ctl
