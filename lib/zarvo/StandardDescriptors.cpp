#include "zarvo/StandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace StandardDescriptors {

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

// open() returns the lowest free descriptor: with `fd` closed and those
// below it open, that is `fd` itself.
bool reopen(int fd)
{
    const int got = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (got == fd) return true;
    if (got >= 0) ::close(got);
    return false;
}

} // namespace

Closed open()
{
    Closed closed;
    bool* const flags[] = {&closed.input, &closed.output, &closed.error};
    for (int fd = 0; fd < 3; ++fd) {
        if (isOpen(fd)) continue;
        *flags[fd] = true;
        if (!reopen(fd)) closed.unopened = true;
    }
    return closed;
}

} // namespace StandardDescriptors
