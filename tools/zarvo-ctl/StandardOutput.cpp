#include "StandardOutput.h"

#include "Failure.h"
#include "Wait.h"

#include <cstring>
#include <string>
#include <unistd.h>

namespace Ctl {

namespace {

// Written with write(2), not stdio: a stdio write held up by its reader
// cannot be left when a signal comes.
std::string pending;

} // namespace

void print(std::string_view text, bool flush)
{
    pending.append(text);
    if (flush || pending.size() >= 64 * 1024) flushOutput();
}

void flushOutput()
{
    if (pending.empty()) return;
    const int error = writeAll(STDOUT_FILENO, pending.data(), pending.size());
    pending.clear();
    if (error != 0) throw Failure(WriteFailed, std::string("could not write the output: ") + std::strerror(error));
}

} // namespace Ctl
