// Diagnosis, not part of the table: how many ticks a 1 ms timer gives in an
// event loop that does nothing else (or a fixed amount of work per tick),
// Qt's PreciseTimer against a Linux timerfd on a QSocketNotifier. Tells the
// timer's own losses from those of the window's work.
//   zarvo-bench-timer-diag [--seconds S] [--work-us W]

#include "benchutil.h"

#include <QSocketNotifier>
#include <sys/timerfd.h>

using namespace Bench;

int main(int argc, char** argv)
{
    const double seconds = numberArg(argc, argv, "--seconds", 3);
    const double workUs = numberArg(argc, argv, "--work-us", 0);
    QCoreApplication app(argc, argv);
    auto work = [&] {
        const std::int64_t until = nowNs() + std::int64_t(workUs * 1000);
        while (nowNs() < until) { }
    };
    for (int round = 0; round < 2; ++round) {
        long ticks = 0;
        {
            QTimer timer;
            timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&timer, &QTimer::timeout, [&] {
                ++ticks;
                work();
            });
            timer.start(1);
            spin(int(seconds * 1000));
        }
        std::printf("QTimer PreciseTimer 1 ms, %.0f us work: %.1f ticks/s\n", workUs, double(ticks) / seconds);
        ticks = 0;
        long expirations = 0;
        {
            const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            QSocketNotifier n(fd, QSocketNotifier::Read);
            QObject::connect(&n, &QSocketNotifier::activated, [&] {
                std::uint64_t k = 0;
                if (read(fd, &k, sizeof k) == sizeof k) {
                    ++ticks;
                    expirations += long(k);
                    work();
                }
            });
            itimerspec period{{0, 1000000}, {0, 1000000}};
            timerfd_settime(fd, 0, &period, nullptr);
            spin(int(seconds * 1000));
            close(fd);
        }
        std::printf("timerfd 1 ms, %.0f us work: %.1f wake-ups/s, %.1f expirations/s\n", workUs,
            double(ticks) / seconds, double(expirations) / seconds);
    }
    return 0;
}
