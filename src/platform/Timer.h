#pragma once

#include <QObject>

#include <cstdint>
#include <ctime>

class QSocketNotifier;

// A timer that is always enabled and driven only by its interval:
// setting the interval it already has changes nothing, a new value restarts
// it (the next tick one full interval later), and 0 stops it. Ticks that fall
// due while the event loop is busy are merged into one.
//
// It runs on a timerfd, not a QTimer, at every interval: Qt rounds each wait
// up to a whole millisecond and, once late, reschedules from "now", which
// loses about one tick in twenty at 1 ms; and a coarse QTimer may fire up to
// 5 % early, so polling at 21 ms ran 5 % fast. A timerfd keeps to its own
// grid (figures in bench/RESULTS.md).
class Timer : public QObject {
    Q_OBJECT
public:
    Timer(QObject* parent, std::uint32_t interval);
    ~Timer() override;

    std::uint32_t interval() const { return m_interval; }
    void setInterval(std::uint32_t milliseconds);
    bool isRunning() const { return m_interval != 0; }

    // While nothing would be done at a tick, the timer need not wake the
    // program: asleep, it keeps its grid (the interval's phase) but delivers
    // no ticks; awake again, the next tick comes on that grid.
    void setAsleep(bool asleep);

signals:
    void timeout();

private:
    void expired();

    void arm();

    int m_fd;
    QSocketNotifier* m_notifier;
    std::uint32_t m_interval = 0;
    bool m_asleep = false;
    timespec m_origin{}; // where the grid of ticks starts
};
