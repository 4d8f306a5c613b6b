#include "Wait.h"

#include "Failure.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace Ctl {

namespace Stop {

namespace {
volatile std::sig_atomic_t stopRequested = 0;
bool catching = false;
sigset_t waitMask; // the mask while waiting: the caught signals let through

extern "C" void onSignal(int)
{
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

Wait waitUntil(Clock::time_point deadline, pollfd* fds, unsigned count)
{
    for (;;) {
        if (Stop::requested()) return Wait::Stopped;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Wait::TimedOut;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ::ppoll(fds, count, &timeout, Stop::catching ? &Stop::waitMask : nullptr);
        if (ready > 0) return Wait::Ready;
        if (ready < 0 && errno != EINTR) throw Failure(NoConnection, std::string("poll: ") + std::strerror(errno));
    }
}

} // namespace Ctl
