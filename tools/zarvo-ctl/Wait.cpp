#include "Wait.h"

#include "Failure.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace Ctl {

namespace Stop {

namespace {
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t writing = 0; // a write with the signals let through is under way
bool catching = false;
sigset_t waitMask; // the mask while waiting: the caught signals let through

extern "C" void onSignal(int)
{
    // Inside a write held up by its reader: nothing that follows could be
    // written either, and a stop must not wait for a reader.
    if (writing) ::_exit(0);
    stopRequested = 1;
}
} // namespace

void catchSignals()
{
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the wait that the signal lands in must return.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_BLOCK, &both, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    catching = true;
}

bool requested()
{
    return stopRequested != 0;
}

} // namespace Stop

namespace {

bool readerWatched = false;

[[noreturn]] void readerGone()
{
    struct sigaction pipe { };
    sigaction(SIGPIPE, nullptr, &pipe);
    if (pipe.sa_handler != SIG_IGN) {
        std::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
    }
    throw Failure(WriteFailed, std::string("could not write the output: ") + std::strerror(EPIPE));
}

} // namespace

void watchReader()
{
    readerWatched = true;
}

Wait waitUntil(Clock::time_point deadline, pollfd* fds, unsigned count)
{
    std::vector<pollfd> all(fds, fds + count);
    // Events 0: poll reports an error or a hang-up whatever is asked.
    all.push_back(pollfd{STDOUT_FILENO, 0, 0});
    const unsigned watched = count + (readerWatched ? 1 : 0);
    for (;;) {
        if (Stop::requested()) return Wait::Stopped;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Wait::TimedOut;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ::ppoll(all.data(), watched, &timeout, Stop::catching ? &Stop::waitMask : nullptr);
        if (ready < 0 && errno != EINTR) throw Failure(NoConnection, std::string("poll: ") + std::strerror(errno));
        if (ready <= 0) continue;
        // Asked for no event, standard output can show only an error or a hang-up.
        if (readerWatched && all[count].revents != 0) readerGone();
        for (unsigned i = 0; i < count; ++i) fds[i].revents = all[i].revents;
        return Wait::Ready;
    }
}

int writeAll(int fd, const char* data, std::size_t size)
{
    sigset_t blocked;
    if (Stop::catching) {
        Stop::writing = 1;
        sigprocmask(SIG_SETMASK, &Stop::waitMask, &blocked);
    }
    int error = 0;
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
            error = errno;
            break;
        }
        data += done;
        size -= std::size_t(done);
    }
    if (Stop::catching) {
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        Stop::writing = 0;
    }
    return error;
}

} // namespace Ctl
